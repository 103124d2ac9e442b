#include "agent_state.h"

namespace agent {

AgentState g_state;

}  // namespace agent
