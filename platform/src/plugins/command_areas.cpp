// Every area of commands this window shell can answer, for those who list them (the
// permission sets are made from this list).
#include "core/facilities/facilities.h"
#include "platform/command_table.h"
#include "platform/plugins.h"

namespace platform {

std::vector<CommandArea> command_areas() {
    std::vector<CommandArea> areas;
    // The stock plugins' tables; their settings do not change which commands they have.
    for (Plugin p : {autostart_plugin({}), clipboard_plugin(), dialog_plugin(), notification_plugin(), process_plugin(),
                     window_state_plugin(0), updater_plugin("")})
        areas.push_back(CommandArea{std::move(p.name), std::move(p.commands)});
    // The core's own; its updater area only answers while no updater is registered.
    for (const auto& area : detail::facilities::stock_areas())
        if (area.name != "updater") areas.push_back(area);
    return areas;
}

}  // namespace platform
