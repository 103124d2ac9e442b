#pragma once
// Internal entry points of the CP channel for the send functions and the Java bridge.

namespace ostrel {

// The check every send function but the single-line one starts with: true when the initialised
// flag is set or atInitCpChannel() returns 1.
bool cp_channel_ready();

// Stores the modem type under the initialisation lock, so that a thread setting it does not race
// with another thread's initialisation reading it.
void cp_channel_select_modem(const char* type);

}  // namespace ostrel
