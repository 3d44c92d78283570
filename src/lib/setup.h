// The one-time set-up hook: start the server, build the window and tray.
#pragma once

#include <string>

#include "platform/app.h"

namespace ovelo {

platform::Status setup_app(const platform::AppHandle& app, const std::string& api_token,
                           const std::string& instance_id);

}  // namespace ovelo
