// Menus pages build: a tree of nodes shared between the menus that hold them, and the
// accelerator texts of their items.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/facilities/facilities.h"

namespace platform::detail::facilities {

// The page's names of the node kinds.
enum class NodeKind { Menu, Submenu, MenuItem, Check, Icon, Predefined };
const char* kind_name(NodeKind kind);
std::optional<NodeKind> parse_kind(const std::string& name);

// Predefined items: the edit commands, a separator, window and application actions.
enum class Predefined {
    Separator,
    Copy,
    Cut,
    Paste,
    SelectAll,
    Undo,
    Redo,
    Minimize,
    Maximize,
    Fullscreen,
    Hide,
    HideOthers,
    ShowAll,
    CloseWindow,
    Quit,
    About,
    Services
};
std::optional<Predefined> parse_predefined(const std::string& name);
const char* predefined_name(Predefined p);

struct MenuNode final : Resource {
    MenuNode() { ++live_count; }
    ~MenuNode() override;
    MenuNode(const MenuNode&) = delete;
    MenuNode& operator=(const MenuNode&) = delete;

    NodeKind kind = NodeKind::MenuItem;
    std::string id;
    std::string text;
    bool enabled = true;
    bool checked = false;
    std::optional<std::string> accelerator;
    std::optional<Icon> icon;
    ImageCharge icon_charge;
    Predefined predefined = Predefined::Separator;
    std::string about_text;  // Predefined About: what the dialog says
    std::string about_name;  // Predefined About: the application it is about
    std::vector<std::shared_ptr<MenuNode>> children;  // Menu and Submenu
    std::optional<Callback> handler;

    bool is_container() const { return kind == NodeKind::Menu || kind == NodeKind::Submenu; }
    // True when `other` is this node or somewhere below it.
    bool contains(const MenuNode* other) const;
    // This node and everything below it, each once (a node may sit in several menus).
    std::vector<MenuNode*> subtree();

    static inline std::atomic<std::size_t> live_count{0};
};

// The text an item shows and answers: its own, or for a predefined item given none, its
// usual label with an underscore before the access key ("_Copy", "C_lose Window").
std::string display_text(const MenuNode& node);

// An accelerator such as "CmdOrCtrl+Shift+N": its modifiers and its key, the key as an
// X key name ("n", "F5", "Return", "Page_Up", "plus").
struct Accelerator {
    bool control = false, shift = false, alt = false, super = false;
    std::string key;
};
Result<Accelerator> parse_accelerator(const std::string& text);

// How deep submenus are shown; deeper ones are left out.
inline constexpr int kMaxShownDepth = 32;

// How many native items one menu tree may expand to when it is shown: a submenu counts
// with all its items at every place it appears, so a few shared submenus cannot make a
// tree that takes the UI thread minutes to build.
inline constexpr std::size_t kMaxMenuTreeItems = 2048;

// Whether the menu below `root` stays within kMaxMenuTreeItems native items, and its
// icons (one copy per item that shows one) within one page's image budget.
Status check_menu_size(const MenuNode& root);

// The ids the facility gives its own predefined actions in native menus.
inline constexpr const char* kPredefinedPrefix = "ovelo-predefined:";

}  // namespace platform::detail::facilities
