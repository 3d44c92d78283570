// What the web-process module (web_process_module.cpp) and the UI process agree on.
#pragma once

namespace platform::gtk::web_process_channel {

// The folder, beside the executable, that holds the module.
inline constexpr const char* kDirectory = "web-extensions";
// The page function the module defines in the top frame, for the bridge script only.
inline constexpr const char* kFunction = "__OVELO_NATIVE_SEND__";
// The user message of a call (or of a batch of calls): the calling document's token and
// the text as bytes ("<secret>\n<arguments>\n<command>"), GVariant type "(say)".
inline constexpr const char* kMessage = "ovelo-ipc";
inline constexpr const char* kMessageType = "(say)";
// Sent once for each new document of the top frame, before any of its scripts runs: its
// token (a string), which every call of that document carries. The UI process binds it to
// the document that committed last, so a call names its document whenever it arrives.
inline constexpr const char* kDocumentMessage = "ovelo-document";
// Its answer, one text: 'o' (answered) or 'r' (refused), then 'p' when the rest is the
// value itself (a string) or 'j' when it is the value's JSON.
inline constexpr char kAnswered = 'o';
inline constexpr char kRefused = 'r';
inline constexpr char kPlain = 'p';
inline constexpr char kJson = 'j';

}  // namespace platform::gtk::web_process_channel
