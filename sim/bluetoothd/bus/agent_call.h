#pragma once
// Calls to an agent object ("org.bluez.Agent") served by some client of the bus: who it is, how
// a call to it is built from text (for the control interface and its command-line client), and
// how its replies read back as text.
#include <dbus/dbus.h>

#include <optional>
#include <string>
#include <vector>

#include "dbus_ptr.h"

namespace addons::bluetoothd {

inline constexpr const char kAgentInterface[] = "org.bluez.Agent";

// A registered or temporary agent: the bus connection that serves it, its object path and the
// I/O capability it was registered with.
struct AgentRef {
    std::string owner;
    std::string path;
    std::string capability;
};

// The capabilities the daemon accepts; the empty text stands for "KeyboardDisplay".
bool is_known_capability(const std::string& capability);

// A call of `member` on the agent without arguments.
sim::MessagePtr new_agent_call(const AgentRef& agent, const std::string& member);

// A call of `member` whose arguments are given as texts, one per single complete type of
// `signature`; only basic types (s o g b y n q i u x t) may appear. Null, with `error` set, when
// the signature or a text does not fit.
sim::MessagePtr build_agent_call(const AgentRef& agent, const std::string& member,
                                 const std::string& signature,
                                 const std::vector<std::string>& texts, std::string* error);

// Appends one text as a value of the basic type `type` (s o g b y n q i u x t); false if it
// does not fit.
bool append_text(DBusMessageIter* iter, int type, const std::string& text);

// The arguments of a message as texts: "s 1234", "u 42", "o /path", "b true"; a container is
// written as its signature alone.
std::vector<std::string> describe_arguments(DBusMessage* message);

}  // namespace addons::bluetoothd
