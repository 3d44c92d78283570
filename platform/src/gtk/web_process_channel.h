// What the web-process module (web_process_module.cpp) and the UI process agree on.
#pragma once

namespace platform::gtk::web_process_channel {

// The folder, beside the executable, that holds the module.
inline constexpr const char* kDirectory = "web-extensions";
// The page function the module defines in the top frame, for the bridge script only.
inline constexpr const char* kFunction = "__OVELO_NATIVE_SEND__";
// The user message of a call: its text as bytes ("<secret>\n<arguments>\n<command>").
inline constexpr const char* kMessage = "ovelo-ipc";
// Its answer: (ok, plain, text); text is the value itself when plain, else its JSON.
inline constexpr const char* kAnswerType = "(bbs)";

}  // namespace platform::gtk::web_process_channel
