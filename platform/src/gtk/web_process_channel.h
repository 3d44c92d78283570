// What the web-process module (web_process_module.cpp) and the UI process agree on. The
// texts they carry are the bridge's, described in core/bridge_message.h.
#pragma once

namespace platform::gtk::web_process_channel {

// The folder, beside the executable, that holds the module.
inline constexpr const char* kDirectory = "web-extensions";
// The page function the module defines in the top frame, for the bridge script only:
// __OVELO_NATIVE_SEND__(text, done) sends a call's or a batch's text and calls
// done(true, answer) with the shell's answer text, or done(false, why) with WebKit's error
// when there is none.
inline constexpr const char* kFunction = "__OVELO_NATIVE_SEND__";
// The user message of a call (or of a batch of calls): the calling document's token and
// the text as bytes, GVariant type "(say)". Its reply, of the same name, is the answer
// text (GVariant type "s").
inline constexpr const char* kMessage = "ovelo-ipc";
inline constexpr const char* kMessageType = "(say)";
// Sent once for each new document of the top frame, before any of its scripts runs: its
// token (a string), which every call of that document carries. The UI process binds it to
// the document that committed last, so a call names its document whenever it arrives.
inline constexpr const char* kDocumentMessage = "ovelo-document";

}  // namespace platform::gtk::web_process_channel
