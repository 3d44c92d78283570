// Menus pages build: a tree of nodes shared between the menus that hold them, and the
// accelerator texts of their items.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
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
    // Predefined About: the application it is about, and what its dialog says besides.
    std::string about_name;
    std::string about_version;
    std::string about_comments;
    std::string about_copyright;
    std::string about_website;
    std::vector<std::string> about_authors;
    std::vector<std::shared_ptr<MenuNode>> children;  // Menu and Submenu
    std::optional<Callback> handler;

    bool is_container() const { return kind == NodeKind::Menu || kind == NodeKind::Submenu; }
    // True when `other` is this node or somewhere below it.
    bool contains(const MenuNode* other) const;
    // This node and everything below it, each once (a node may sit in several menus).
    std::vector<MenuNode*> subtree();

    static inline std::atomic<std::size_t> live_count{0};
    static inline std::atomic<std::uint64_t> next_serial{1};
    // Names the node in the native menus that show it (MenuItem::key).
    const std::uint64_t serial = next_serial++;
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

// The keys of shown nodes: "ovelo-item:<serial>", and for the predefined items that act
// on a window "ovelo-predefined:<serial>:<window id>".
inline constexpr const char* kItemPrefix = "ovelo-item:";
inline constexpr const char* kPredefinedPrefix = "ovelo-predefined:";

// The node a key names and, for a predefined action, its window; none for any other text.
struct ItemKey {
    std::uint64_t serial = 0;
    std::uint64_t window_id = 0;
    bool predefined = false;
};
std::optional<ItemKey> parse_item_key(const std::string& key);

// The item of `node` alone as the native menus of window `window_id` show it (a submenu
// without its items); none when it is not shown on this desktop.
std::optional<MenuItem> describe_item(const MenuNode& node, std::uint64_t window_id);

// How many levels of submenus may hang below a menu (as the levels of inline items).
inline constexpr int kMaxDepth = 32;
inline constexpr const char* kNestedTooDeeply = "submenus are nested too deeply";
// How many levels hang below `node` (0 for an item or an empty submenu), counting stops
// past kMaxDepth.
// `heights` keeps what was found, for the next call.
int depth_below(const MenuNode& node, std::map<const MenuNode*, int>& heights);
// Whether the menu below `root` keeps within kMaxDepth levels.
inline bool within_depth(const MenuNode& root) {
    std::map<const MenuNode*, int> heights;
    return depth_below(root, heights) <= kMaxDepth;
}

}  // namespace platform::detail::facilities
