// Node kinds, predefined items, accelerators and the menu descriptions backends show.
#include "core/facilities/menu_model.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

namespace platform::detail::facilities {

namespace {

// Kind names in both directions: kind_name scans by kind and parse_kind scans by name. Matching is
// exact and case-sensitive, and a miss gives "" or nullopt.
constexpr std::array<std::pair<NodeKind, const char*>, 6> kKinds{{
    {NodeKind::Menu, "Menu"},
    {NodeKind::Submenu, "Submenu"},
    {NodeKind::MenuItem, "MenuItem"},
    {NodeKind::Check, "Check"},
    {NodeKind::Icon, "Icon"},
    {NodeKind::Predefined, "Predefined"},
}};

// Names that parse_predefined accepts and predefined_name returns. Matching is exact and
// case-sensitive, so "copy" is not found.
constexpr std::array<std::pair<Predefined, const char*>, 17> kPredefined{{
    {Predefined::Separator, "Separator"},
    {Predefined::Copy, "Copy"},
    {Predefined::Cut, "Cut"},
    {Predefined::Paste, "Paste"},
    {Predefined::SelectAll, "SelectAll"},
    {Predefined::Undo, "Undo"},
    {Predefined::Redo, "Redo"},
    {Predefined::Minimize, "Minimize"},
    {Predefined::Maximize, "Maximize"},
    {Predefined::Fullscreen, "Fullscreen"},
    {Predefined::Hide, "Hide"},
    {Predefined::HideOthers, "HideOthers"},
    {Predefined::ShowAll, "ShowAll"},
    {Predefined::CloseWindow, "CloseWindow"},
    {Predefined::Quit, "Quit"},
    {Predefined::About, "About"},
    {Predefined::Services, "Services"},
}};

// The cast through unsigned char keeps bytes above 0x7F from reaching tolower as negative values,
// which would be undefined behaviour.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Key names pages write, as X key names.
std::optional<std::string> key_name(const std::string& key) {
    // A single character is a letter, a digit or one of the listed punctuation marks. Letters come
    // back lowercased, so "A" gives "a", and any other character is refused.
    if (key.size() == 1) {
        unsigned char c = static_cast<unsigned char>(key[0]);
        if (std::isalnum(c)) return std::string(1, static_cast<char>(std::tolower(c)));
        static const std::pair<char, const char*> punct[] = {
            {'+', "plus"},        {'-', "minus"},        {'=', "equal"},      {',', "comma"},
            {'.', "period"},      {'/', "slash"},        {';', "semicolon"},  {'\'', "apostrophe"},
            {'[', "bracketleft"}, {']', "bracketright"}, {'\\', "backslash"}, {'`', "grave"},
        };
        for (const auto& [ch, name] : punct)
            if (ch == key[0]) return std::string(name);
        return std::nullopt;
    }
    std::string k = lower(key);
    // Function keys are matched without regard to case, from "f1" to "f24". The round trip through
    // to_string refuses "f01" and "f1x", where stoi alone would read 1. "f0" and "f25" fail the
    // range check.
    if (k.size() >= 2 && k.size() <= 3 && k[0] == 'f' && std::isdigit(static_cast<unsigned char>(k[1]))) {
        int n = std::stoi(k.substr(1));
        if (n >= 1 && n <= 24 && std::to_string(n) == k.substr(1)) return "F" + std::to_string(n);
        return std::nullopt;
    }
    // Named keys are compared after lowercasing, so "PageUp" and "pageup" both give "Page_Up".
    // Several spellings share one X name, for example "enter" and "return".
    static const std::pair<const char*, const char*> named[] = {
        {"enter", "Return"},        {"return", "Return"},  {"esc", "Escape"},
        {"escape", "Escape"},       {"space", "space"},    {"tab", "Tab"},
        {"backspace", "BackSpace"}, {"delete", "Delete"},  {"insert", "Insert"},
        {"home", "Home"},           {"end", "End"},        {"pageup", "Page_Up"},
        {"pagedown", "Page_Down"},  {"up", "Up"},          {"down", "Down"},
        {"left", "Left"},           {"right", "Right"},    {"arrowup", "Up"},
        {"arrowdown", "Down"},      {"arrowleft", "Left"}, {"arrowright", "Right"},
        {"plus", "plus"},           {"minus", "minus"},    {"comma", "comma"},
        {"period", "period"},       {"equal", "equal"},    {"slash", "slash"},
        {"backquote", "grave"},
    };
    for (const auto& [from, to] : named)
        if (k == from) return std::string(to);
    // Key-code style names: "KeyA" gives "a", because k is already lowercased, and "Digit5" gives
    // "5".
    if (k.size() == 4 && k.rfind("key", 0) == 0 && std::isalpha(static_cast<unsigned char>(k[3])))
        return std::string(1, k[3]);
    if (k.size() == 6 && k.rfind("digit", 0) == 0 && std::isdigit(static_cast<unsigned char>(k[5])))
        return std::string(1, k[5]);
    return std::nullopt;
}

// The six editing items map onto PredefinedItem and every other value gives nullopt. describe_node
// and display_text use this to tell editing items apart.
std::optional<PredefinedItem> edit_item(Predefined p) {
    switch (p) {
        case Predefined::Copy: return PredefinedItem::Copy;
        case Predefined::Cut: return PredefinedItem::Cut;
        case Predefined::Paste: return PredefinedItem::Paste;
        case Predefined::SelectAll: return PredefinedItem::SelectAll;
        case Predefined::Undo: return PredefinedItem::Undo;
        case Predefined::Redo: return PredefinedItem::Redo;
        default: return std::nullopt;
    }
}

// The usual label of a predefined item that is not an editing item; an underscore marks
// its access key.
const char* usual_label(Predefined p) {
    switch (p) {
        case Predefined::Minimize: return "_Minimize";
        case Predefined::Maximize: return "Ma_ximize";
        case Predefined::Fullscreen: return "Toggle _Full Screen";
        case Predefined::Hide: return "_Hide";
        case Predefined::HideOthers: return "Hide _Others";
        case Predefined::ShowAll: return "Show _All";
        case Predefined::CloseWindow: return "C_lose Window";
        case Predefined::Quit: return "_Quit";
        case Predefined::About: return "_About";
        case Predefined::Services: return "Services";
        default: return "";
    }
}

// Whether a predefined item acts on this platform (besides the editing items and the
// separator); the others belong to the application menu of macOS and are not shown.
bool acts_here(Predefined p) {
    switch (p) {
        case Predefined::Minimize:
        case Predefined::Maximize:
        case Predefined::Fullscreen:
        case Predefined::Hide:
        case Predefined::CloseWindow:
        case Predefined::Quit:
        case Predefined::About: return true;
        default: return false;
    }
}

std::optional<MenuItem> describe_node(const MenuNode& node, std::uint64_t window_id, int depth = 0,
                                      bool with_items = true) {
    // The node passed in is at depth 0 and each submenu adds one. A node deeper than
    // kMaxShownDepth is dropped, and its parent simply shows fewer children.
    if (depth > kMaxShownDepth) return std::nullopt;
    MenuItem item;
    item.id = node.id;
    // The key is kItemPrefix followed by the serial, which parse_item_key reads back into
    // ItemKey::serial.
    item.key = fmt::format("{}{}", kItemPrefix, node.serial);
    item.text = node.text;
    item.enabled = node.enabled;
    item.accelerator = node.accelerator;
    switch (node.kind) {
        case NodeKind::MenuItem: item.kind = MenuItem::Kind::Normal; break;
        case NodeKind::Icon:
            item.kind = MenuItem::Kind::Normal;
            item.icon = node.icon;
            break;
        case NodeKind::Check:
            item.kind = MenuItem::Kind::Check;
            item.checked = node.checked;
            break;
        case NodeKind::Menu:
        case NodeKind::Submenu:
            item.kind = MenuItem::Kind::Submenu;
            // Containers never carry an accelerator, even when the node has one set.
            item.accelerator.reset();
            // When with_items is false the submenu comes back without children. The recursive
            // calls use the default, so only the top node of describe_item is affected.
            if (with_items)
                for (const auto& child : node.children)
                    if (auto c = describe_node(*child, window_id, depth + 1)) item.children.push_back(std::move(*c));
            break;
        case NodeKind::Predefined: {
            // A predefined item loses its id and is always enabled. standard_label is true only
            // when the page gave no text of its own.
            item.id.clear();
            item.enabled = true;
            item.text = display_text(node);
            item.standard_label = node.text.empty();
            if (node.predefined == Predefined::Separator) {
                item.kind = MenuItem::Kind::Separator;
            } else if (auto edit = edit_item(node.predefined)) {
                item.kind = MenuItem::Kind::Predefined;
                item.predefined = *edit;
            } else if (acts_here(node.predefined)) {
                item.kind = MenuItem::Kind::Normal;
                // Acting items get a key that carries both serial and window id, for example
                // kPredefinedPrefix + "12:3". parse_item_key reads it back with predefined set.
                item.key = fmt::format("{}{}:{}", kPredefinedPrefix, node.serial, window_id);
            } else {
                // Predefined items that neither edit nor act here are left out entirely, not shown
                // disabled.
                return std::nullopt;
            }
            break;
        }
    }
    return item;
}

}  // namespace

// Describes one node without its children, for updating a single entry.
std::optional<MenuItem> describe_item(const MenuNode& node, std::uint64_t window_id) {
    return describe_node(node, window_id, 0, false);
}

std::optional<ItemKey> parse_item_key(const std::string& key) {
    // At most 19 digits are allowed, so n*10+digit stays within uint64 (10^19−1 < 2^64). An empty
    // string, a sign or any other character is refused.
    auto number = [](std::string_view text) -> std::optional<std::uint64_t> {
        if (text.empty() || text.size() > 19) return std::nullopt;
        std::uint64_t n = 0;
        for (char c : text) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return n;
    };
    std::string_view text = key;
    ItemKey out;
    // A plain item key is the prefix followed only by digits. window_id and predefined keep their
    // defaults.
    if (text.rfind(kItemPrefix, 0) == 0) {
        auto serial = number(text.substr(std::string_view(kItemPrefix).size()));
        if (!serial) return std::nullopt;
        out.serial = *serial;
        return out;
    }
    if (text.rfind(kPredefinedPrefix, 0) != 0) return std::nullopt;
    text.remove_prefix(std::string_view(kPredefinedPrefix).size());
    // The first colon splits serial from window. A second colon leaves a non-digit in the window
    // part, which number then refuses.
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto serial = number(text.substr(0, colon));
    auto window = number(text.substr(colon + 1));
    if (!serial || !window) return std::nullopt;
    out.serial = *serial;
    out.window_id = *window;
    out.predefined = true;
    return out;
}

// Heights of containers, found without recursion (menus nest as deep as a page likes
// until they are checked).
int depth_below(const MenuNode& node, std::map<const MenuNode*, int>& height) {
    // Iterative post-order over an explicit stack. A node is computed only after every non-empty
    // container child has a height in `height`, which also memoizes shared submenus. A menu
    // holding one item has height 1, and menu → submenu → item has height 2.
    std::vector<const MenuNode*> todo{&node};
    while (!todo.empty()) {
        const MenuNode* n = todo.back();
        if (height.count(n)) {
            todo.pop_back();
            continue;
        }
        bool ready = true;
        for (const auto& child : n->children)
            if (child->is_container() && !child->children.empty() && !height.count(child.get())) {
                todo.push_back(child.get());
                ready = false;
            }
        // The node stays on the stack and is revisited once the children just pushed have heights.
        // Children reached twice are skipped by the check at the top.
        if (!ready) continue;
        int h = 0;
        for (const auto& child : n->children) {
            const int below = child->is_container() && !child->children.empty() ? height.at(child.get()) : 0;
            // The cap at kMaxDepth+1 keeps heights bounded while still exceeding kMaxDepth, so a
            // comparison against kMaxDepth still fails for any taller menu.
            h = std::max(h, std::min(below + 1, kMaxDepth + 1));
        }
        height[n] = h;
        todo.pop_back();
    }
    return height.at(&node);
}

// Text the page set always wins, and separators keep theirs even when empty. Only a predefined
// item without text gets a generated label.
std::string display_text(const MenuNode& node) {
    if (node.kind != NodeKind::Predefined || !node.text.empty() || node.predefined == Predefined::Separator)
        return node.text;
    if (auto edit = edit_item(node.predefined)) return standard_label(*edit);
    // About gains the application name, for example "_About" followed by a space and about_name.
    if (node.predefined == Predefined::About && !node.about_name.empty())
        return fmt::format("{} {}", usual_label(node.predefined), node.about_name);
    // Any kind that usual_label does not list gets "".
    return usual_label(node.predefined);
}

const char* kind_name(NodeKind kind) {
    for (const auto& [k, name] : kKinds)
        if (k == kind) return name;
    return "";
}

std::optional<NodeKind> parse_kind(const std::string& name) {
    for (const auto& [k, n] : kKinds)
        if (name == n) return k;
    return std::nullopt;
}

std::optional<Predefined> parse_predefined(const std::string& name) {
    for (const auto& [p, n] : kPredefined)
        if (name == n) return p;
    return std::nullopt;
}

const char* predefined_name(Predefined p) {
    for (const auto& [k, n] : kPredefined)
        if (k == p) return n;
    return "";
}

// Menus can be nested as deep as a page likes, so nothing here recurses.
MenuNode::~MenuNode() {
    // live_count drops once for every node destroyed.
    --live_count;
    // The children are taken out first. Each node that pending holds alone hands its children over
    // before it is released, so its own destructor finds only null entries and never recurses.
    // Nodes still referenced elsewhere keep their children.
    std::vector<std::shared_ptr<MenuNode>> pending = std::move(children);
    while (!pending.empty()) {
        std::shared_ptr<MenuNode> node = std::move(pending.back());
        pending.pop_back();
        // Entries moved from earlier are null with a use_count of 0, so they are skipped.
        if (node.use_count() == 1)
            for (auto& child : node->children) pending.push_back(std::move(child));
    }
}

// Depth-first from this node, which comes first. The seen set lists a node reached along several
// paths only once and ends the walk at cycles. Children are popped in reverse order.
std::vector<MenuNode*> MenuNode::subtree() {
    std::vector<MenuNode*> out;
    std::set<const MenuNode*> seen;
    std::vector<MenuNode*> todo{this};
    while (!todo.empty()) {
        MenuNode* n = todo.back();
        todo.pop_back();
        if (!seen.insert(n).second) continue;
        out.push_back(n);
        for (const auto& child : n->children) todo.push_back(child.get());
    }
    return out;
}

// True also when other is this node. The const_cast only lets subtree run, and subtree just reads.
bool MenuNode::contains(const MenuNode* other) const {
    for (MenuNode* n : const_cast<MenuNode*>(this)->subtree())
        if (n == other) return true;
    return false;
}

Result<Accelerator> parse_accelerator(const std::string& text) {
    auto bad = [&](const std::string& why) {
        return make_error(fmt::format("invalid accelerator `{}`: {}", text, why));
    };
    Accelerator acc;
    std::vector<std::string> parts;
    std::size_t start = 0;
    // A trailing "+" after another "+" is the plus key ("Ctrl++").
    while (start <= text.size()) {
        auto plus = text.find('+', start);
        // For "Ctrl++" the first split gives "Ctrl" with start at 5. The next "+" sits at start
        // and ends the text, so it becomes the key. A lone "+" fails this test because parts is
        // empty, and it ends as two empty parts, which gives "no key".
        if (plus == start && plus + 1 == text.size() && !parts.empty()) {
            parts.push_back("+");
            break;
        }
        if (plus == std::string::npos) {
            parts.push_back(text.substr(start));
            break;
        }
        parts.push_back(text.substr(start, plus - start));
        start = plus + 1;
    }
    // An empty text or a trailing "+" such as "Ctrl+" leaves an empty last part.
    if (parts.empty() || parts.back().empty()) return bad("no key");
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        // Modifiers are trimmed of spaces and compared in lowercase, so "Ctrl + A" parses. An
        // empty part, as in "Ctrl++A", is an unknown modifier. Repeating a modifier just sets it
        // again.
        std::string m = lower(parts[i]);
        while (!m.empty() && m.front() == ' ') m.erase(0, 1);
        while (!m.empty() && m.back() == ' ') m.pop_back();
        if (m == "shift")
            acc.shift = true;
        else if (m == "ctrl" || m == "control" || m == "cmdorctrl" || m == "commandorcontrol" || m == "cmdorcontrol" ||
                 m == "commandorctrl")
            acc.control = true;
        else if (m == "alt" || m == "option")
            acc.alt = true;
        else if (m == "super" || m == "cmd" || m == "command" || m == "meta")
            acc.super = true;
        else
            return bad(fmt::format("unknown modifier `{}`", parts[i]));
    }
    // Trimming stops at one character, so a lone space stays and key_name then refuses it.
    std::string key = parts.back();
    while (key.size() > 1 && key.front() == ' ') key.erase(0, 1);
    while (key.size() > 1 && key.back() == ' ') key.pop_back();
    auto name = key_name(key);
    if (!name) return bad(fmt::format("unknown key `{}`", key));
    acc.key = *name;
    return acc;
}

namespace {

// Totals for one container's shown contents: number of items and bytes of icon pixels.
struct TreeSize {
    std::size_t items = 0;
    std::size_t icon_bytes = 0;
};

// Sums that stop just past the bound they are checked against.
void add_to(TreeSize& to, const TreeSize& more) {
    // Saturating at bound+1 keeps the sums from wrapping and still marks them as over. With a
    // bound of 500, 400+300 is stored as 501.
    to.items = std::min(to.items + more.items, kMaxMenuTreeItems + 1);
    to.icon_bytes = std::min(to.icon_bytes + more.icon_bytes, kPageImageBudget + 1);
}

// What the items of `root` expand to as describe_menu shows them (to kMaxShownDepth).
// A submenu is summed once per depth it appears at, and nothing here recurses: menus
// nest as deep as a page likes.
TreeSize shown_size(const MenuNode& root) {
    using Key = std::pair<const MenuNode*, int>;  // a container and the depth of its items
    // Memoized per container and depth, since depth decides how much below it is shown. A submenu
    // reused at two depths is summed separately at each.
    std::map<Key, TreeSize> below;
    std::vector<Key> todo{{&root, 0}};
    while (!todo.empty()) {
        const Key key = todo.back();
        if (below.count(key)) {
            todo.pop_back();
            continue;
        }
        const auto [node, depth] = key;
        bool ready = true;
        // Items deeper than kMaxShownDepth count as nothing, matching the cutoff in describe_node.
        if (depth <= kMaxShownDepth)
            for (const auto& child : node->children)
                if (child->is_container() && !below.count({child.get(), depth + 1})) {
                    todo.push_back({child.get(), depth + 1});
                    ready = false;
                }
        if (!ready) continue;
        TreeSize size;
        if (depth <= kMaxShownDepth) {
            for (const auto& child : node->children) {
                // Every child counts, including predefined items that describe_node would leave
                // out, so the total can be above what is shown. Icon bytes count for any child
                // that has an icon.
                add_to(size, TreeSize{1, child->icon ? child->icon->rgba.size() : 0});
                if (child->is_container()) add_to(size, below.at({child.get(), depth + 1}));
            }
        }
        below[key] = size;
        todo.pop_back();
    }
    return below.at({&root, 0});
}

}  // namespace

// kPageImageBudget >> 20 reports the budget in whole MiB, rounded down.
Status check_menu_size(const MenuNode& root) {
    const TreeSize size = shown_size(root);
    if (size.items > kMaxMenuTreeItems)
        return make_error(
            fmt::format("the menu would have more than {} items (a submenu counts with its items at "
                        "every place it appears)",
                        kMaxMenuTreeItems));
    if (size.icon_bytes > kPageImageBudget)
        return make_error(
            fmt::format("the menu would show more than {} MiB of icon pixels (an icon counts at every "
                        "place it appears)",
                        kPageImageBudget >> 20));
    return ok_status();
}

MenuItem describe(const MenuNode& node, std::uint64_t window_id) {
    // A node that describe_node drops becomes a bare separator, so callers always get an item.
    if (auto item = describe_node(node, window_id)) return *item;
    MenuItem separator;
    separator.kind = MenuItem::Kind::Separator;
    return separator;
}

// For a container, only its children appear, each at depth 0; the container's own text and state
// do not. A single non-container node becomes a menu of at most one item.
Menu describe_menu(const MenuNode& menu, std::uint64_t window_id) {
    Menu out;
    if (!menu.is_container()) {
        if (auto item = describe_node(menu, window_id)) out.items.push_back(std::move(*item));
        return out;
    }
    for (const auto& child : menu.children)
        if (auto item = describe_node(*child, window_id)) out.items.push_back(std::move(*item));
    return out;
}

}  // namespace platform::detail::facilities
