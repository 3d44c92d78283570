// Answering a facility's command.
#pragma once

#include <string>

#include "platform/ipc.h"

namespace platform::plugins {

inline void fail(const Invocation& inv, const std::string& message) { inv.reply.reject(Json(message)); }

// null on success, the error's text otherwise.
inline void answer(const Invocation& inv, const Status& s) {
    if (s) inv.reply.resolve(nullptr);
    else fail(inv, s.error());
}

template <class T>
void answer(const Invocation& inv, const Result<T>& r) {
    if (r) inv.reply.resolve(Json(*r));
    else fail(inv, r.error());
}

}  // namespace platform::plugins
