// The facilities pages reach through "plugin:<facility>|<command>": menus, tray icons,
// images, paths, web views, windows, the application, and the resource ids that name
// what a page made. Everything here runs on the UI thread (IPC commands are answered
// there), so nothing here takes a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app_core.h"
#include "platform/command_table.h"

namespace platform::detail::facilities {

// The event name the bridge reserves for messages to a page's callbacks; pages can
// neither listen to it nor emit it.
inline constexpr const char* kCallbackEvent = "ovelo:callback";

// The window shell's own version ("plugin:app|shell_version").
inline constexpr const char* kWindowShellVersion = "1.0.0";

// A handler a page passed: a callback id of the bridge in the page of window `window_id`.
struct Callback {
    std::uint64_t window_id = 0;
    std::uint64_t id = 0;
};

// Reads an optional handler argument: a callback id (a number) or "__CHANNEL__:<id>".
Result<std::optional<Callback>> read_callback(const Invocation& inv, const Json* value, const std::string& key);
// Sends `payload` to the page's callback (dropped when the window is gone).
void deliver(AppCore& core, const Callback& callback, const Json& payload);

// Something a page holds by resource id.
struct Resource {
    virtual ~Resource() = default;
};

// ---- images ----------------------------------------------------------------------------
// Bounds on the pixels pages make the shell hold. Far above any icon or menu picture; a
// larger image is refused from its header, before its pixels are decoded.
inline constexpr int kMaxImageSide = 4096;  // pixels on either side
inline constexpr std::uint64_t kMaxImagePixels = 2048 * 2048;  // width times height (16 MiB of RGBA)
// The decoded pixels of one page's images, menu item icons and tray icons together.
inline constexpr std::size_t kPageImageBudget = 64u << 20;
// An encoded image (bytes or file) is read into memory whole only up to this size.
inline constexpr std::size_t kMaxEncodedImageBytes = 16u << 20;
// `rgba` answers an image as bytes: its copy in the answer, the answer's Base64 text
// (4/3) and the copies of that text on its way to the web process made the shell's peak
// grow by about 4 times the RGBA size (measured with 64 MiB), so the largest image's
// answer stays within one page's budget.
static_assert(kMaxImagePixels * 4 * 4 <= kPageImageBudget);

// The pixels an image held for a page take from the page's budget; they go back when
// the charge goes, with whatever held the image.
class ImageCharge {
public:
    ImageCharge() = default;
    ImageCharge(ImageCharge&& other) noexcept;
    ImageCharge& operator=(ImageCharge&& other) noexcept;
    ImageCharge(const ImageCharge&) = delete;
    ImageCharge& operator=(const ImageCharge&) = delete;
    ~ImageCharge();

private:
    friend class Facilities;
    void give_back();
    std::shared_ptr<std::atomic<std::size_t>> used_;
    std::size_t bytes_ = 0;
};

// An image a page handed over, charged to the page.
struct HeldImage {
    Icon icon;
    ImageCharge charge;
};

struct ImageResource final : Resource {
    Icon image;
    ImageCharge charge;
};

struct MenuNode;

struct TrayResource final : Resource {
    std::string id;
    std::optional<Icon> icon;
    std::shared_ptr<MenuNode> menu;
    ImageCharge icon_charge;
    std::string tooltip;
    std::string title;
    bool visible = true;
    bool show_menu_on_left_click = true;
    bool icon_as_template = false;
    std::optional<std::string> temp_dir;
    std::optional<Callback> handler;
    std::uint64_t owner_window = 0;
};

// A listener of events a page made with "plugin:event|listen" and a handler.
struct EventListener {
    std::uint64_t id = 0;  // the event id `unlisten` names
    std::string event;
    EventTarget target;
    Callback handler;
};

// A listener of the application's events ("plugin:app|register_listener").
struct AppListener {
    std::string event;
    Callback handler;
};

class Facilities {
public:
    explicit Facilities(AppCore& core) : core_(core) {}
    Facilities(const Facilities&) = delete;
    Facilities& operator=(const Facilities&) = delete;

    AppCore& core() { return core_; }

    // ---- resource tables: one per web view; ids are never reused within a run ----
    std::uint64_t add(std::uint64_t window_id, std::shared_ptr<Resource> resource);
    // The id `resource` already has in the window's table, or a new one.
    std::uint64_t id_of(std::uint64_t window_id, const std::shared_ptr<Resource>& resource);
    std::shared_ptr<Resource> find(std::uint64_t window_id, std::uint64_t rid) const;
    template <class T>
    Result<std::shared_ptr<T>> get(const Invocation& inv, std::uint64_t rid) const {
        auto r = std::dynamic_pointer_cast<T>(find(inv.window.id(), rid));
        if (!r) return make_error(unknown_resource(rid));
        return r;
    }
    static std::string unknown_resource(std::uint64_t rid);
    bool close(std::uint64_t window_id, std::uint64_t rid);
    // Undoes a command that failed half-way: drops the ids it had handed out.
    std::uint64_t next_rid() const { return next_rid_; }
    void drop_from(std::uint64_t window_id, std::uint64_t first_rid);
    // The page of the window went away (reload, navigation, window destroyed): everything
    // it held is released, its menu bar and tray icons included.
    void release_page(std::uint64_t window_id);
    std::size_t live() const;

    // ---- menus ----
    std::map<std::uint64_t, std::shared_ptr<MenuNode>> window_menus;  // set by set_as_window_menu
    std::shared_ptr<MenuNode> app_menu;  // every window without its own
    std::uint64_t app_menu_owner = 0;  // the window whose page set it
    // Whether every menu bar and tray menu stays within the size bounds (after a change).
    Status check_shown_menus() const;
    // Shows the menu bars and page tray icons again after a menu changed.
    void refresh_menus();
    void refresh_window_menu(std::uint64_t window_id);
    // Shows the change of one item in the menu bars and page tray menus that show it.
    void refresh_item(const MenuNode& node);
    // Every menu node the pages can reach or see, each once.
    std::vector<MenuNode*> menu_nodes() const;
    // A click of a native menu item, by its key or (a menu the application built) its id.
    // The id the application's menu handlers hear; none when the click goes no further
    // (a predefined action, a disabled item, an item gone).
    std::optional<std::string> menu_clicked(const std::string& clicked);

    // ---- image pixels pages hold ----
    // Bytes of pixels the window's page may still take.
    std::size_t image_room(std::uint64_t window_id) const;
    // Charges `icon`'s pixels to the window's page; refused beyond the page's budget.
    Result<ImageCharge> charge_image(std::uint64_t window_id, const Icon& icon);

    // ---- tray icons pages made, by id ----
    std::map<std::string, std::shared_ptr<TrayResource>> trays;
    Status show_tray(const TrayResource& tray);

    // ---- application listeners, per window ----
    std::map<std::uint64_t, std::vector<AppListener>> app_listeners;

    // ---- event listeners, per window ----
    std::map<std::uint64_t, std::vector<EventListener>> event_listeners;
    std::uint64_t next_event_id = 1;
    // The window's listeners of `event` (a copy: a listener may unlisten while called).
    std::vector<EventListener> listeners_of(std::uint64_t window_id, const std::string& event) const;

private:
    AppCore& core_;
    std::uint64_t next_rid_ = 1;
    std::map<std::uint64_t, std::map<std::uint64_t, std::shared_ptr<Resource>>> tables_;
    std::map<std::uint64_t, std::shared_ptr<std::atomic<std::size_t>>> image_use_;
};

// The core's command areas, one table each (stock_commands.cpp and the facility files).
CommandArea menu_area();
CommandArea image_area();
CommandArea tray_area();
CommandArea path_area();
// Every area the core answers itself, made once.
const std::vector<CommandArea>& stock_areas();
// An area of the commands it provides and, by name, those the documented API has that this
// desktop shell does not provide (blank-separated).
CommandArea with_unprovided(std::string area, std::vector<Command> provided, std::string_view unprovided);

// The core of the application a command was called in (alive while the call runs).
inline AppCore& calling_core(const Invocation& inv) { return *core_of(inv.app); }
inline Facilities& calling_facilities(const Invocation& inv) { return calling_core(inv).facilities(); }

// An argument of bytes: an array of numbers 0..255, or a typed array as JSON.stringify
// writes one (an object of the numbers by index).
struct BytesArg {
    const char* key;
};
Result<std::vector<std::uint8_t>> decode_arg(const Invocation& inv, const BytesArg& arg);

// A handler argument: a callback id, or none unless `required`.
struct HandlerArg {
    const char* key;
    bool required = false;
};
Result<std::optional<Callback>> decode_arg(const Invocation& inv, const HandlerArg& arg);

// An image argument: a resource id of an image, a file path, or encoded bytes (PNG,
// JPEG, ICO) as read_bytes reads them; charged to the calling page.
Result<HeldImage> read_image(Facilities& f, const Invocation& inv, const Json& value, const std::string& key);
// Encoded bytes (PNG, JPEG, ICO, BMP) or a file, decoded to RGBA. The size the header
// declares is checked before any pixel is decoded: beyond the bounds above, or beyond
// `room` bytes of RGBA, the image is refused.
Result<Icon> decode_image(const std::vector<std::uint8_t>& bytes, std::size_t room = kPageImageBudget);
Result<Icon> load_image(const std::string& path, std::size_t room = kPageImageBudget);
// Makes `icon` an image of the calling page (within the bounds above, charged to it);
// the answer is its resource id.
Answer add_image(Invocation& inv, Result<Icon> icon);
// A whole number that is not negative (a resource id, a byte), or none.
std::optional<std::uint64_t> as_unsigned(const Json& value);
// Whether `value` has the form of bytes (see read_bytes), to tell them from other forms.
bool is_bytes_form(const Json& value);
// An array of numbers 0..255, or the object of a typed array: {"0": 137, "1": 80, ...}.
Result<std::vector<std::uint8_t>> read_bytes(const Invocation& inv, const Json& value, const std::string& key);

// The menu description of a node, as the backends show it.
MenuItem describe(const MenuNode& node, std::uint64_t window_id);
Menu describe_menu(const MenuNode& menu, std::uint64_t window_id);

}  // namespace platform::detail::facilities
