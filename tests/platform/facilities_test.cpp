// The facilities pages reach by resource id and callback: resources, menus, menu bars,
// popups, images, tray icons, paths, and the web-view, window and application queries.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <unistd.h>

#include "manifest/access.h"
#include "platform/command_table.h"
#include "support.h"

namespace platform_test {
namespace {

using platform::Json;

// Text an answer carries when the shell lacks a command; FacilityKeys requires that no key of the
// access table gets it.
constexpr const char* kNotAvailable = "is not available in this desktop shell";

// Calls commands as the page in the window named by label; the fixture's page() gives one for
// "main". ok and refused record a failed expectation on the other outcome, yet still return a
// value so the test goes on.
struct Page {
    platform::TestApp& app;
    std::string label = "main";

    platform::IpcAnswer operator()(const std::string& cmd, Json args = Json::object()) const {
        return call(app, label, cmd, std::move(args));
    }
    // The answer of a call that must succeed.
    Json ok(const std::string& cmd, Json args = Json::object()) const {
        auto a = (*this)(cmd, std::move(args));
        EXPECT_TRUE(a.ok) << cmd << ": " << a.value.dump();
        return a.value;
    }
    std::string refused(const std::string& cmd, Json args = Json::object()) const {
        auto a = (*this)(cmd, std::move(args));
        EXPECT_FALSE(a.ok) << cmd << " answered " << a.value.dump();
        // A refusal's value is usually a string; anything else is dumped to JSON text so it can
        // still be compared and printed.
        return a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
    }
};

// Messages to page callbacks that the window got, as (callback id, payload).
std::vector<std::pair<std::uint64_t, Json>> callbacks(platform::TestApp& app, const std::string& label) {
    // Keeps only "ovelo:callback" events, in the order the window got them; each payload holds the
    // callback id under "id" and the value under "payload".
    std::vector<std::pair<std::uint64_t, Json>> out;
    for (const auto& e : app.backend().emitted(label))
        if (e.event == "ovelo:callback") out.emplace_back(e.payload["id"].get<std::uint64_t>(), e.payload["payload"]);
    return out;
}

// An answer of bytes (the page gets a Uint8Array) as its numbers; nothing when the answer
// is not bytes.
std::vector<std::uint8_t> bytes_of(const Json& answer) {
    // On a non-binary answer this fails the expectation and returns an empty vector, so a later
    // size check fails instead of get_binary throwing.
    EXPECT_TRUE(answer.is_binary()) << answer.dump();
    return answer.is_binary() ? std::vector<std::uint8_t>(answer.get_binary()) : std::vector<std::uint8_t>{};
}

// `bytes` as JSON.stringify writes a Uint8Array: {"0": b0, "1": b1, ...}.
Json typed_array(const std::vector<std::uint8_t>& bytes) {
    // For example {9, 8} becomes {"0": 9, "1": 8}: decimal indexes without leading zeros, the form
    // whose variants BytesArgumentsTakeTypedArraysAsArrays refuses.
    Json out = Json::object();
    for (std::size_t i = 0; i < bytes.size(); ++i) out[std::to_string(i)] = bytes[i];
    return out;
}

// A JSON array of width × height pixels, each r, g, b and alpha 255: rgba_of(2, 1, 9, 8, 7) gives
// [9, 8, 7, 255, 9, 8, 7, 255].
Json rgba_of(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    Json bytes = Json::array();
    for (int i = 0; i < width * height; ++i) bytes.insert(bytes.end(), {r, g, b, 255});
    return bytes;
}

// An encoded picture made by ImageMagick: width x height pixels of pure red.
std::vector<std::uint8_t> encoded_sized(const std::string& format, int width, int height) {
    // The picture goes to standard output in the given format and errors are discarded. If convert
    // is missing or fails, the result is empty, which callers check before using it.
    std::string cmd = "convert -size " + std::to_string(width) + "x" + std::to_string(height) + " xc:'#ff0000' " +
                      format + ":- 2>/dev/null";
    std::vector<std::uint8_t> out;
    // Reads every byte of the pipe until EOF; a pipe that cannot be opened leaves the result
    // empty.
    if (FILE* p = popen(cmd.c_str(), "r")) {
        int c;
        while ((c = std::fgetc(p)) != EOF) out.push_back(static_cast<std::uint8_t>(c));
        pclose(p);
    }
    return out;
}

// 3 × 2 pixels, so a decoded result reports width 3, height 2 and 24 RGBA bytes.
std::vector<std::uint8_t> encoded(const std::string& format) { return encoded_sized(format, 3, 2); }

// Writes the low `bytes` bytes of value little-endian at `at`, so the vector must already be long
// enough. For example, 1080 is 0x438, stored as 0x38, 0x04, 0, 0.
void put_le(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A 1,080-byte BMP whose header declares width x height pixels of 24 bits.
std::vector<std::uint8_t> bmp_declaring(std::uint32_t width, std::uint32_t height) {
    // Everything after the 54-byte header stays zero. The file holds about a thousand bytes of
    // pixels while its header may declare far more, so only a check of the header can refuse it
    // without decoding.
    std::vector<std::uint8_t> out(1080, 0);
    out[0] = 'B', out[1] = 'M';
    // The total file size field.
    put_le(out, 2, 1080, 4);
    put_le(out, 10, 54, 4);  // where the pixels begin
    put_le(out, 14, 40, 4);  // BITMAPINFOHEADER
    put_le(out, 18, width, 4);
    put_le(out, 22, height, 4);
    put_le(out, 26, 1, 2);  // planes
    put_le(out, 28, 24, 2);  // bits per pixel
    return out;
}

// The CRC-32 that PNG uses: reflected form, polynomial 0xedb88320, starting from all ones and
// inverted at the end.
std::uint32_t crc32_of(const std::uint8_t* data, std::size_t n) {
    std::uint32_t crc = 0xffffffffu;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the
        // polynomial is XORed in exactly when a 1 bit is shifted out.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A PNG signature and header chunk declaring width x height pixels, and one empty data chunk.
std::vector<std::uint8_t> png_declaring(std::uint32_t width, std::uint32_t height) {
    // The 8-byte PNG signature.
    std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // Each chunk is a 4-byte big-endian length of its data, the 4-byte type, the data, then a CRC.
    auto chunk = [&](const char* type, std::vector<std::uint8_t> data) {
        for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(data.size() >> (8 * i)));
        std::vector<std::uint8_t> body(type, type + 4);
        body.insert(body.end(), data.begin(), data.end());
        out.insert(out.end(), body.begin(), body.end());
        // The CRC covers the type and data but not the length.
        const std::uint32_t crc = crc32_of(body.data(), body.size());
        for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
    };
    std::vector<std::uint8_t> header;
    for (std::uint32_t v : {width, height})
        for (int i = 3; i >= 0; --i) header.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    // After big-endian width and height come bit depth 8, colour type 2 (RGB), and zero for the
    // compression, filter and interlace methods.
    header.insert(header.end(), {8, 2, 0, 0, 0});  // 8-bit RGB
    chunk("IHDR", header);
    // An empty data chunk: the file declares a size but holds no pixels to decode.
    chunk("IDAT", {});
    return out;
}

// The process's peak resident memory so far, in KiB.
long peak_rss_kib() {
    // VmHWM is the kernel's peak resident set in kB; if the file or the line is missing, the
    // result is 0.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// Each test gets an application with one window "main"; the ids of menu clicks the application
// hears are recorded in clicks.
class Facilities : public ::testing::Test {
protected:
    void SetUp() override {
        platform::AppBuilder builder;
        builder.on_menu_event([this](const platform::AppHandle&, const std::string& id) { clicks.add(id); });
        // Held in an optional so TearDown can end the application at a chosen point.
        app.emplace(start(std::move(builder)));
        build(*app, options("main"));
    }
    // The application is destroyed before the count is read, so menus held by live pages are
    // released first; a nonzero count then means menu objects outlived everything that held them.
    void TearDown() override {
        app.reset();
        EXPECT_EQ(0u, platform::live_menu_objects()) << "menu objects outlived the application";
    }
    // A Page for "main".
    Page page() { return Page{*app}; }

    Trace clicks;
    std::optional<platform::TestApp> app;
};

// A resource id works only in the web view that made it: "other" is told the id is invalid. A
// closed id stays invalid, and the next id is larger, so ids are not reused.
TEST_F(Facilities, ResourceIdsBelongToOneWebViewAreNeverReusedAndGoWithThePage) {
    build(*app, options("other"));
    Page main = page(), other{*app, "other"};
    auto first = main.ok("plugin:image|new", {{"rgba", rgba_of(1, 1, 1, 2, 3)}, {"width", 1}, {"height", 1}});
    EXPECT_EQ((Json{{"width", 1}, {"height", 1}}), main.ok("plugin:image|size", {{"rid", first}}));
    EXPECT_NE(std::string::npos, other.refused("plugin:image|size", {{"rid", first}}).find("is invalid"));
    EXPECT_NE(std::string::npos, other.refused("plugin:resources|close", {{"rid", first}}).find("is invalid"));
    EXPECT_EQ(1u, platform::live_page_resources(app->handle()));

    main.ok("plugin:resources|close", {{"rid", first}});
    EXPECT_NE(std::string::npos, main.refused("plugin:resources|close", {{"rid", first}}).find("is invalid"));
    EXPECT_NE(std::string::npos, main.refused("plugin:image|rgba", {{"rid", first}}).find("is invalid"));
    auto second = main.ok("plugin:image|new", {{"rgba", rgba_of(1, 1, 1, 2, 3)}, {"width", 1}, {"height", 1}});
    EXPECT_GT(second.get<std::uint64_t>(), first.get<std::uint64_t>());

    // Counting from here: the second image is 1 resource, this menu with its two inline items 3
    // more, and the other page's item 1 more, 5 in all. Menu objects leave out the image: 4.
    main.ok("plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", {{{"text", "A"}}, {{"text", "B"}}}}}}});
    other.ok("plugin:menu|new", {{"kind", "MenuItem"}, {"options", {{"text", "C"}}}});
    EXPECT_EQ(5u, platform::live_page_resources(app->handle()));
    EXPECT_EQ(4u, platform::live_menu_objects());

    // A new document in "main" releases what its page held; "other" keeps its own.
    ASSERT_TRUE(app->backend().inject_document_committed("main", "http://127.0.0.1:9/"));
    // After main's new document only the other page's item is left, 1 resource and 1 menu object,
    // and main's earlier ids are invalid.
    EXPECT_EQ(1u, platform::live_page_resources(app->handle()));
    EXPECT_EQ(1u, platform::live_menu_objects());
    EXPECT_NE(std::string::npos, main.refused("plugin:image|size", {{"rid", second}}).find("is invalid"));

    ASSERT_TRUE(app->backend().inject_close_requested("other"));
    // Closing the window releases its page's resources, possibly after inject_close_requested
    // returns, hence the wait.
    EXPECT_TRUE(wait_until([&] { return platform::live_page_resources(app->handle()) == 0; }, 2s));
    EXPECT_EQ(0u, platform::live_menu_objects());
}

// menu|new answers [rid, id]; items answers one [rid, id, kind] per top-level entry. The Settings
// submenu's children are not listed, and the submenu, given no id, gets one that later checks read
// back from items[2][1].
TEST_F(Facilities, MenusAreBuiltChangedAndReadByResourceId) {
    Page p = page();
    auto menu = p.ok("plugin:menu|new",
                     {{"kind", "Menu"},
                      {"options",
                       {{"id", "bar"},
                        {"items",
                         {{{"id", "new-session"}, {"text", "New session"}, {"accelerator", "CmdOrCtrl+N"}},
                          {{"id", "wrap"}, {"text", "Wrap"}, {"checked", true}},
                          {{"text", "Settings"},
                           {"items", {{{"id", "settings-models"}, {"text", "Models"}}, {{"item", "Copy"}}}}}}}}}});
    ASSERT_TRUE(menu.is_array());
    const Json rid = menu[0];
    EXPECT_EQ("bar", menu[1]);
    auto items = p.ok("plugin:menu|items", {{"rid", rid}, {"kind", "Menu"}});
    ASSERT_EQ(3u, items.size());
    EXPECT_EQ("new-session", items[0][1]);
    EXPECT_EQ("MenuItem", items[0][2]);
    // An entry given "checked" becomes a Check; one given "items" becomes a Submenu.
    EXPECT_EQ("Check", items[1][2]);
    EXPECT_EQ("Submenu", items[2][2]);
    // The same item keeps its id in the same table.
    EXPECT_EQ(items, p.ok("plugin:menu|items", {{"rid", rid}, {"kind", "Menu"}}));

    // get finds items below submenus too.
    auto models = p.ok("plugin:menu|get", {{"rid", rid}, {"kind", "Menu"}, {"id", "settings-models"}});
    EXPECT_EQ("settings-models", models[1]);
    // Ids match case-sensitively: another casing finds nothing and answers null rather than
    // failing.
    EXPECT_EQ(nullptr, p.ok("plugin:menu|get", {{"rid", rid}, {"kind", "Menu"}, {"id", "Settings-Models"}}));

    // The rids of the plain item, the check item and the submenu, taken from the items answer.
    const Json item = items[0][0], check = items[1][0], sub = items[2][0];
    EXPECT_EQ("New session", p.ok("plugin:menu|text", {{"rid", item}, {"kind", "MenuItem"}}));
    p.ok("plugin:menu|set_text", {{"rid", item}, {"kind", "MenuItem"}, {"text", "Start"}});
    EXPECT_EQ("Start", p.ok("plugin:menu|text", {{"rid", item}, {"kind", "MenuItem"}}));
    p.ok("plugin:menu|set_enabled", {{"rid", item}, {"kind", "MenuItem"}, {"enabled", false}});
    EXPECT_EQ(false, p.ok("plugin:menu|is_enabled", {{"rid", item}, {"kind", "MenuItem"}}));
    EXPECT_EQ(true, p.ok("plugin:menu|is_checked", {{"rid", check}, {"kind", "Check"}}));
    p.ok("plugin:menu|set_checked", {{"rid", check}, {"kind", "Check"}, {"checked", false}});
    EXPECT_EQ(false, p.ok("plugin:menu|is_checked", {{"rid", check}, {"kind", "Check"}}));
    p.ok("plugin:menu|set_accelerator", {{"rid", item}, {"kind", "MenuItem"}, {"accelerator", "Ctrl+Shift+F5"}});
    // A null accelerator clears it.
    p.ok("plugin:menu|set_accelerator", {{"rid", item}, {"kind", "MenuItem"}, {"accelerator", nullptr}});

    // Refusals: wrong kind, a property the kind lacks, bad accelerators, bad arguments.
    EXPECT_EQ("resource id " + rid.dump() + " is a Menu, not a Submenu",
              p.refused("plugin:menu|items", {{"rid", rid}, {"kind", "Submenu"}}));
    // The kind named in a call must be the resource's own, and the refusal names both. A plain
    // item has no checked state and a menu no text.
    EXPECT_NE(std::string::npos,
              p.refused("plugin:menu|is_checked", {{"rid", item}, {"kind", "MenuItem"}}).find("no such property"));
    EXPECT_NE(std::string::npos,
              p.refused("plugin:menu|text", {{"rid", rid}, {"kind", "Menu"}}).find("no such property"));
    // A modifier with no key, an unknown modifier, an unknown key and an empty string are each
    // refused.
    for (const char* bad : {"Ctrl+", "Hyper+A", "Ctrl+NoSuchKey", ""})
        EXPECT_NE(std::string::npos,
                  p.refused("plugin:menu|set_accelerator", {{"rid", item}, {"kind", "MenuItem"}, {"accelerator", bad}})
                      .find("invalid accelerator"))
            << bad;
    EXPECT_EQ(
        "invalid args `text` for command `plugin:menu|set_text`: command plugin:menu|set_text missing required "
        "key text",
        p.refused("plugin:menu|set_text", {{"rid", item}, {"kind", "MenuItem"}}));
    EXPECT_EQ("invalid args `kind` for command `plugin:menu|new`: unknown menu kind `Widget`",
              p.refused("plugin:menu|new", {{"kind", "Widget"}}));
    // A MenuItem needs a text even when it has an id.
    EXPECT_NE(
        std::string::npos,
        p.refused("plugin:menu|new", {{"kind", "MenuItem"}, {"options", {{"id", "x"}}}}).find("missing field `text`"));

    // Moving items around.
    auto extra = p.ok("plugin:menu|new", {{"kind", "MenuItem"}, {"options", {{"id", "extra"}, {"text", "Extra"}}}});
    auto ids = [&] {
        std::vector<std::string> out;
        for (const auto& i : p.ok("plugin:menu|items", {{"rid", rid}, {"kind", "Menu"}})) out.push_back(i[1]);
        return out;
    };
    // prepend takes a single [rid, kind] pair and insert a list of pairs with a position; the ids
    // lambda reads the top-level order back.
    p.ok("plugin:menu|prepend", {{"rid", rid}, {"kind", "Menu"}, {"items", {extra[0], "MenuItem"}}});
    EXPECT_EQ((std::vector<std::string>{"extra", "new-session", "wrap", items[2][1]}), ids());
    p.ok("plugin:menu|remove", {{"rid", rid}, {"kind", "Menu"}, {"item", {extra[0], "MenuItem"}}});
    // After removing and re-inserting at position 2: new-session, wrap, extra, then the Settings
    // submenu.
    p.ok("plugin:menu|insert", {{"rid", rid}, {"kind", "Menu"}, {"items", {{extra[0], "MenuItem"}}}, {"position", 2}});
    EXPECT_EQ((std::vector<std::string>{"new-session", "wrap", "extra", items[2][1]}), ids());
    p.ok("plugin:menu|append", {{"rid", rid}, {"kind", "Menu"}, {"items", {{{"item", "Separator"}}}}});
    // remove_at answers the removed entry. The menu then holds wrap, extra, Settings and the
    // separator, 4 entries: position 40 removes nothing and answers null, while insert at 9 is
    // refused.
    auto removed = p.ok("plugin:menu|remove_at", {{"rid", rid}, {"kind", "Menu"}, {"position", 0}});
    EXPECT_EQ("new-session", removed[1]);
    EXPECT_EQ(nullptr, p.ok("plugin:menu|remove_at", {{"rid", rid}, {"kind", "Menu"}, {"position", 40}}));
    EXPECT_NE(std::string::npos,
              p.refused("plugin:menu|insert",
                        {{"rid", rid}, {"kind", "Menu"}, {"items", {extra[0], "MenuItem"}}, {"position", 9}})
                  .find("past the end"));
    // new-session was removed just above, so removing it again is refused.
    EXPECT_NE(std::string::npos,
              p.refused("plugin:menu|remove", {{"rid", rid}, {"kind", "Menu"}, {"item", {removed[0], "MenuItem"}}})
                  .find("not in this menu"));

    // No loops: a submenu never goes inside itself, a menu never inside another.
    EXPECT_EQ("a submenu cannot be put inside itself",
              p.refused("plugin:menu|append", {{"rid", sub}, {"kind", "Submenu"}, {"items", {sub, "Submenu"}}}));
    // With inner inside sub, putting sub inside inner would close a loop over two levels and is
    // refused with the same message.
    auto inner = p.ok("plugin:menu|new", {{"kind", "Submenu"}, {"options", {{"text", "Inner"}}}});
    p.ok("plugin:menu|append", {{"rid", sub}, {"kind", "Submenu"}, {"items", {inner[0], "Submenu"}}});
    EXPECT_EQ("a submenu cannot be put inside itself",
              p.refused("plugin:menu|append", {{"rid", inner[0]}, {"kind", "Submenu"}, {"items", {sub, "Submenu"}}}));
    // A Menu is only ever a top level, never an entry of another menu.
    EXPECT_NE(std::string::npos,
              p.refused("plugin:menu|append", {{"rid", sub}, {"kind", "Submenu"}, {"items", {rid, "Menu"}}})
                  .find("cannot be put inside another menu"));

    // A failed call hands out no ids: the inline item made before the refusal is gone.
    auto before = platform::live_page_resources(app->handle());
    // The first inline item is valid and is made before the second's numeric text is refused; the
    // unchanged count shows it went with the failed call.
    p.refused("plugin:menu|append", {{"rid", rid}, {"kind", "Menu"}, {"items", {{{"text", "ok"}}, {{"text", 5}}}}});
    EXPECT_EQ(before, platform::live_page_resources(app->handle()));
}

// Menus keep within a fixed depth however they are put together: inline, one level at a
// time from the top, or a deep chain put below another menu. What is refused leaves the
// menus as they were, and a reload releases all of it.
TEST_F(Facilities, MenusDeeperThanTheLimitAreRefusedByEveryRoute) {
    Page p = page();
    const std::string too_deep = "submenus are nested too deeply";
    auto bar = p.ok("plugin:menu|new", {{"kind", "Menu"}});
    auto submenu = [&] { return p.ok("plugin:menu|new", {{"kind", "Submenu"}, {"options", {{"text", "deeper"}}}})[0]; };
    auto append = [&](const Json& to, const char* kind, const Json& item) {
        return p("plugin:menu|append", {{"rid", to}, {"kind", kind}, {"items", {item, "Submenu"}}});
    };
    // From the top: the bar holds levels 1 to 32; a 33rd is refused.
    Json current = submenu();
    // current is level 1 under the bar; the loop adds levels 2 to 32, each under the one before.
    ASSERT_TRUE(append(bar[0], "Menu", current).ok);
    for (int level = 2; level <= 32; ++level) {
        Json next = submenu();
        ASSERT_TRUE(append(current, "Submenu", next).ok) << level;
        current = next;
    }
    // A 33rd level is refused, and the deepest submenu stays empty.
    auto refused = append(current, "Submenu", submenu());
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ("invalid args `items` for command `plugin:menu|append`: " + too_deep, refused.value);
    EXPECT_TRUE(p.ok("plugin:menu|items", {{"rid", current}, {"kind", "Submenu"}}).empty());
    // The same, put in front or at a place.
    EXPECT_FALSE(
        p("plugin:menu|prepend", {{"rid", current}, {"kind", "Submenu"}, {"items", {submenu(), "Submenu"}}}).ok);
    EXPECT_FALSE(p("plugin:menu|insert",
                   {{"rid", current}, {"kind", "Submenu"}, {"items", {submenu(), "Submenu"}}, {"position", 0}})
                     .ok);
    // Nor does an item below the last level; the bar shows all 32.
    EXPECT_FALSE(p("plugin:menu|append", {{"rid", current}, {"kind", "Submenu"}, {"items", {{{"text", "leaf"}}}}}).ok);
    p.ok("plugin:menu|set_as_window_menu", {{"rid", bar[0]}});
    auto shown = app->backend().window("main")->menu;
    ASSERT_TRUE(shown);
    // Starts at the bar's one entry as level 1 and follows first children while any exist, giving
    // 32 levels in all.
    int depth = 1;
    for (const platform::MenuItem* item = &shown->items.back(); !item->children.empty(); item = &item->children[0])
        ++depth;
    EXPECT_EQ(32, depth);

    // From below: a chain of 20 put under a chain of 20 is 40 deep.
    auto chain = [&](int levels) {
        // Builds a chain of `levels` submenus, each under the one before, and returns its top and
        // bottom; a chain of 20 is within the limit on its own.
        Json top = submenu(), bottom = top;
        for (int i = 1; i < levels; ++i) {
            Json next = submenu();
            EXPECT_TRUE(append(bottom, "Submenu", next).ok);
            bottom = next;
        }
        return std::pair{top, bottom};
    };
    auto [upper_top, upper_bottom] = chain(20);
    auto [lower_top, lower_bottom] = chain(20);
    // Joining two chains of 20 would give 40 levels, refused although no menu bar is involved.
    refused = append(upper_bottom, "Submenu", lower_top);
    EXPECT_EQ("invalid args `items` for command `plugin:menu|append`: " + too_deep, refused.value);
    // Inline nesting gives the same reason.
    Json inline_items = Json::array();
    // Each round wraps the array built so far in a new item, so 40 rounds nest 40 levels inline.
    for (int i = 0; i < 40; ++i) inline_items = Json::array({{{"text", "deeper"}, {"items", inline_items}}});
    auto made = p("plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", inline_items}}}});
    ASSERT_FALSE(made.ok);
    EXPECT_NE(std::string::npos, made.value.get<std::string>().find(too_deep));

    // The new document releases every menu made above, including the refused ones' parents.
    ASSERT_TRUE(app->backend().inject_document_committed("main", "http://127.0.0.1:9/"));
    EXPECT_EQ(0u, platform::live_page_resources(app->handle()));
    EXPECT_EQ(0u, platform::live_menu_objects());
}

// A submenu put twice into the next level doubles what a tree expands to: the items one
// tree shows are bounded, a shared submenu counted at every place it appears, also when
// it grows inside a menu bar already shown.
TEST_F(Facilities, ASharedSubmenuCannotExpandAMenuBeyondItsBound) {
    Page p = page();
    const std::string too_many =
        "the menu would have more than 2048 items (a submenu counts with its items at every place it appears)";
    // Makes a submenu, with items when given, and answers the raw result so refusals can be
    // checked.
    auto submenu = [&](Json items) {
        Json options = {{"text", "level"}};
        if (!items.is_null()) options["items"] = std::move(items);
        return p("plugin:menu|new", {{"kind", "Submenu"}, {"options", options}});
    };
    auto leaf =
        p.ok("plugin:menu|new", {{"kind", "Submenu"}, {"options", {{"text", "leaf"}, {"items", {{{"text", "x"}}}}}}});
    std::vector<Json> levels{leaf[0]};
    // Level n holds level n-1 twice: 4, 10, 22, ... 1534 items at level 9.
    for (int n = 1; n <= 9; ++n) {
        // Level n counts 2 × (1 + items of level n−1): the leaf entry counts 1 + 1, so level 1 has
        // 4, level 2 has 2 × 5 = 10, up to 2 × 767 = 1534 at level 9.
        auto made =
            submenu(Json::array({Json::array({levels.back(), "Submenu"}), Json::array({levels.back(), "Submenu"})}));
        ASSERT_TRUE(made.ok) << n << ": " << made.value.dump();
        levels.push_back(made.value[0]);
    }
    // Level 10 would hold 3070, whether made with its items or appended to.
    auto refused = submenu(Json::array({Json::array({levels[9], "Submenu"}), Json::array({levels[9], "Submenu"})}));
    // 2 × (1 + 1534) = 3070, over the 2048 bound, whether the submenu is made with its items or
    // filled by append.
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(too_many, refused.value);
    auto empty = submenu(nullptr);
    ASSERT_TRUE(empty.ok);
    // One copy of level 9 makes 1535 entries and is allowed; a second would make 3070, so the
    // submenu keeps one entry.
    p.ok("plugin:menu|append", {{"rid", empty.value[0]}, {"kind", "Submenu"}, {"items", {levels[9], "Submenu"}}});
    EXPECT_EQ(too_many, p.refused("plugin:menu|append",
                                  {{"rid", empty.value[0]}, {"kind", "Submenu"}, {"items", {levels[9], "Submenu"}}}));
    EXPECT_EQ(1u, p.ok("plugin:menu|items", {{"rid", empty.value[0]}, {"kind", "Submenu"}}).size());

    // A menu holding level 9 has 1,535 items. Two more items in the shared leaf, while no
    // menu is shown, make it 2,559: it can then be neither a bar, nor a popup, nor a tray's menu.
    auto bar = p.ok("plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", {{levels[9], "Submenu"}}}}}});
    // The bar holds level 9, 1 + 1534 = 1535 entries. The leaf appears 2^9 = 512 times below level
    // 9, so two more leaf items add 1,024, giving 2,559.
    const Json two = {{{"text", "y"}}, {{"text", "z"}}};
    // Growing the leaf is allowed here because no shown menu holds it yet.
    p.ok("plugin:menu|append", {{"rid", leaf[0]}, {"kind", "Submenu"}, {"items", two}});
    // Each way of showing the bar counts the whole tree and refuses it, and no window menu is left
    // set.
    EXPECT_EQ(too_many, p.refused("plugin:menu|set_as_window_menu", {{"rid", bar[0]}}));
    EXPECT_EQ(too_many, p.refused("plugin:menu|popup", {{"rid", bar[0]}, {"kind", "Menu"}}));
    EXPECT_EQ(too_many, p.refused("plugin:tray|new", {{"options", {{"menu", {bar[0], "Menu"}}}}}));
    EXPECT_FALSE(app->backend().window("main")->menu);

    // Shown as a bar, the menu cannot grow past the bound through the leaf either.
    for (int i = 0; i < 2; ++i) p.ok("plugin:menu|remove_at", {{"rid", leaf[0]}, {"kind", "Submenu"}, {"position", 1}});
    // Position 1 twice removed "y" and then "z", leaving "x", so the bar fits again and can be
    // shown.
    p.ok("plugin:menu|set_as_window_menu", {{"rid", bar[0]}});
    // With the bar shown, growing its leaf is counted against the shown tree and refused; the leaf
    // keeps its one item.
    EXPECT_EQ(too_many, p.refused("plugin:menu|append", {{"rid", leaf[0]}, {"kind", "Submenu"}, {"items", two}}));
    EXPECT_EQ(1u, p.ok("plugin:menu|items", {{"rid", leaf[0]}, {"kind", "Submenu"}}).size());
    ASSERT_TRUE(app->backend().window("main")->menu);
    EXPECT_EQ(1u, app->backend().window("main")->menu->items.size());

    // An icon is shown, and copied, at every place its item appears: 1 MiB shown 128 times
    // is more than a page's images may hold.
    auto picture = p.ok("plugin:image|from_bytes", {{"bytes", encoded_sized("png", 512, 512)}});
    // A 512 × 512 RGBA picture is 512 × 512 × 4 bytes, 1 MiB.
    auto icon = p.ok("plugin:menu|new", {{"kind", "Icon"}, {"options", {{"text", "I"}, {"icon", picture}}}});
    auto shared = submenu(Json::array({Json::array({icon[0], "Icon"})}));
    ASSERT_TRUE(shared.ok);
    // Level n holds the icon 2^n times: 64 MiB at n = 6 is allowed, and 128 MiB at n = 7 is
    // refused. Entry counts stay far below 2048, so only the pixel bound applies.
    for (int n = 1; n <= 7; ++n) {
        auto made = submenu(
            Json::array({Json::array({shared.value[0], "Submenu"}), Json::array({shared.value[0], "Submenu"})}));
        if (n < 7) {
            ASSERT_TRUE(made.ok) << n << ": " << made.value.dump();
            shared = made;
        } else {
            EXPECT_FALSE(made.ok);
            EXPECT_EQ("the menu would show more than 64 MiB of icon pixels (an icon counts at every place it appears)",
                      made.value);
        }
    }
}

// Handlers given as a number, or as "__CHANNEL__:" followed by a number, both become callback ids,
// 7 and 8 here.
TEST_F(Facilities, AMenuBarClickReachesTheItemsHandlerAndTheApplication) {
    Page p = page();
    auto menu =
        p.ok("plugin:menu|new", {{"kind", "Menu"},
                                 {"options",
                                  {{"items",
                                    {{{"id", "new-session"}, {"text", "New session"}, {"handler", 7}},
                                     {{"id", "settings-general"}, {"text", "General"}},
                                     {{"id", "settings-models"}, {"text", "Models"}, {"handler", "__CHANNEL__:8"}},
                                     {{"id", "wrap"}, {"text", "Wrap"}, {"checked", false}},
                                     {{"item", "Minimize"}}}}}}});
    EXPECT_EQ(nullptr, p.ok("plugin:menu|set_as_window_menu", {{"rid", menu[0]}}));
    auto shown = app->backend().window("main")->menu;
    ASSERT_TRUE(shown);
    ASSERT_EQ(5u, shown->items.size());
    EXPECT_EQ("settings-models", shown->items[2].id);
    EXPECT_EQ(platform::MenuItem::Kind::Check, shown->items[3].kind);
    // A predefined item's label keeps its mnemonic underscore; a click names the item by its key.
    const std::string minimize_key = shown->items[4].key;
    EXPECT_EQ("_Minimize", shown->items[4].text);

    // Models is clicked before New session; the application's ids and the page's callbacks follow
    // that click order.
    app->backend().inject_menu_click(shown->items[2].key);
    app->backend().inject_menu_click(shown->items[0].key);
    EXPECT_TRUE(wait_until([&] { return clicks.size() == 2; }, 2s));
    EXPECT_EQ((std::vector<std::string>{"settings-models", "new-session"}), clicks.lines());
    auto heard = callbacks(*app, "main");
    ASSERT_EQ(2u, heard.size());
    EXPECT_EQ((std::pair<std::uint64_t, Json>{8, "settings-models"}), heard[0]);
    EXPECT_EQ((std::pair<std::uint64_t, Json>{7, "new-session"}), heard[1]);

    // A check item follows its clicks; a predefined item acts and goes no further.
    auto wrap = p.ok("plugin:menu|get", {{"rid", menu[0]}, {"kind", "Menu"}, {"id", "wrap"}});
    // Its first click turns the check item on.
    app->backend().inject_menu_click(shown->items[3].key);
    EXPECT_EQ(true, p.ok("plugin:menu|is_checked", {{"rid", wrap[0]}, {"kind", "Check"}}));
    // Minimize acts on the window but does not reach the application: the count stays 3, the wrap
    // click being the third.
    app->backend().inject_menu_click(minimize_key);
    EXPECT_TRUE(app->backend().window("main")->minimized);
    EXPECT_EQ(3u, clicks.size());

    // Changes show at once; closing the ids leaves the bar, a reload removes it.
    p.ok("plugin:menu|set_text", {{"rid", wrap[0]}, {"kind", "Check"}, {"text", "Soft wrap"}});
    // The changed text shows in the bar without setting the bar again.
    EXPECT_EQ("Soft wrap", app->backend().window("main")->menu->items[3].text);
    // Closing the bar's id leaves the bar shown in the window.
    p.ok("plugin:resources|close", {{"rid", menu[0]}});
    EXPECT_TRUE(app->backend().window("main")->menu);
    auto again = p.ok("plugin:menu|create_default");
    // Setting a second bar answers an array, not the null the first setting answered.
    auto previous = p.ok("plugin:menu|set_as_window_menu", {{"rid", again[0]}, {"window", "main"}});
    ASSERT_TRUE(previous.is_array());
    EXPECT_EQ("Edit", app->backend().window("main")->menu->items[1].text);
    // The application menu shows on every window without a menu of its own, and goes
    // with the page that set it.
    build(*app, options("second"));
    // The second window has no menu of its own, so it shows the application menu set next.
    auto app_menu = p.ok("plugin:menu|create_default");
    EXPECT_EQ(nullptr, p.ok("plugin:menu|set_as_app_menu", {{"rid", app_menu[0]}}));
    ASSERT_TRUE(app->backend().window("second")->menu);
    EXPECT_EQ("File", app->backend().window("second")->menu->items.at(0).text);
    // The new document in main removes both main's own bar and the application menu its page set.
    ASSERT_TRUE(app->backend().inject_document_committed("main", "http://127.0.0.1:9/"));
    EXPECT_FALSE(app->backend().window("main")->menu);
    EXPECT_FALSE(app->backend().window("second")->menu);
}

// An id may be used in several menus: a click reaches the handler of the item clicked
// alone, and the application hears the item's id. A disabled item does nothing, and a
// click from a menu the application built reaches no page item of the same id.
TEST_F(Facilities, AClickReachesOnlyTheItemClicked) {
    Page p = page();
    auto bar = p.ok("plugin:menu|new",
                    {{"kind", "Menu"},
                     {"options",
                      {{"items",
                        {{{"id", "settings-models"}, {"text", "Models"}, {"handler", 1}},
                         {{"id", "off"}, {"text", "Off"}, {"enabled", false}, {"handler", 2}},
                         {{"id", "box"}, {"text", "Box"}, {"checked", false}, {"enabled", false}, {"handler", 3}}}}}}});
    auto other = p.ok("plugin:menu|new",
                      {{"kind", "Menu"},
                       {"options", {{"items", {{{"id", "settings-models"}, {"text", "Models"}, {"handler", 4}}}}}}});
    p.ok("plugin:menu|set_as_window_menu", {{"rid", bar[0]}});
    p.ok("plugin:tray|new", {{"options", {{"id", "status"}, {"menu", {other[0], "Menu"}}}}});
    auto shown = app->backend().window("main")->menu;
    ASSERT_TRUE(shown);
    auto tray_menu = app->backend().page_trays()["status"].menu;
    ASSERT_TRUE(tray_menu);
    // The two Models items share an id but have different keys, so a click is told apart by key.
    ASSERT_NE(shown->items[0].key, tray_menu->items[0].key);

    // Tray first, then bar: handler 4 and then handler 1, while the application hears the same id
    // both times.
    app->backend().inject_menu_click(tray_menu->items[0].key);
    app->backend().inject_menu_click(shown->items[0].key);
    EXPECT_TRUE(wait_until([&] { return clicks.size() == 2; }, 2s));
    EXPECT_EQ((std::vector<std::string>{"settings-models", "settings-models"}), clicks.lines());
    using Heard = std::vector<std::pair<std::uint64_t, Json>>;
    EXPECT_EQ((Heard{{4, "settings-models"}, {1, "settings-models"}}), callbacks(*app, "main"));

    // Disabled items: no handler, no application click, a check item keeps its state.
    app->backend().inject_menu_click(shown->items[1].key);
    // Both disabled items are clicked; the callback count checked below stays 2.
    app->backend().inject_menu_click(shown->items[2].key);
    auto box = p.ok("plugin:menu|get", {{"rid", bar[0]}, {"kind", "Menu"}, {"id", "box"}});
    EXPECT_EQ(false, p.ok("plugin:menu|is_checked", {{"rid", box[0]}, {"kind", "Check"}}));
    // A click of the application's own menu item of that id.
    app->backend().inject_menu_click("settings-models");
    // A key equal to the bare id stands for an item of a menu the application built: the
    // application hears it, but no page handler with that id does.
    EXPECT_TRUE(wait_until([&] { return clicks.size() == 3; }, 2s));
    EXPECT_EQ(2u, callbacks(*app, "main").size());
    EXPECT_EQ(3u, clicks.size());
}

// A setter changes its item in each menu that shows it, without making the menus again:
// in a menu bar (a submenu keeps its items) and in a tray menu.
TEST_F(Facilities, SettersChangeTheItemInPlace) {
    Page p = page();
    auto image = p.ok("plugin:image|new", {{"rgba", rgba_of(2, 2, 0, 0, 255)}, {"width", 2}, {"height", 2}});
    const Json inner = Json::array({{{"id", "plain"}, {"text", "Plain"}},
                                    {{"id", "box"}, {"text", "Box"}, {"checked", false}},
                                    {{"id", "pic"}, {"text", "Pic"}, {"icon", image}}});
    const Json sub_options = {{"id", "sub"}, {"text", "Sub"}, {"items", inner}};
    auto bar = p.ok("plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", Json::array({sub_options})}}}});
    p.ok("plugin:menu|set_as_window_menu", {{"rid", bar[0]}});
    p.ok("plugin:tray|new", {{"options", {{"id", "status"}, {"menu", {bar[0], "Menu"}}}}});
    auto node = [&](const char* id) {
        return p.ok("plugin:menu|get", {{"rid", bar[0]}, {"kind", "Menu"}, {"id", id}});
    };
    // Read after the bar and tray are set up; an unchanged count afterwards means the setters
    // changed the shown items without rebuilding.
    const int builds = app->backend().window("main")->menu_builds;
    auto sub = node("sub"), plain = node("plain"), box = node("box"), pic = node("pic");
    p.ok("plugin:menu|set_text", {{"rid", sub[0]}, {"kind", "Submenu"}, {"text", "Changed"}});
    p.ok("plugin:menu|set_enabled", {{"rid", sub[0]}, {"kind", "Submenu"}, {"enabled", false}});
    p.ok("plugin:menu|set_text", {{"rid", plain[0]}, {"kind", "MenuItem"}, {"text", "Renamed"}});
    p.ok("plugin:menu|set_accelerator", {{"rid", plain[0]}, {"kind", "MenuItem"}, {"accelerator", "Ctrl+R"}});
    p.ok("plugin:menu|set_checked", {{"rid", box[0]}, {"kind", "Check"}, {"checked", true}});
    p.ok("plugin:menu|set_icon", {{"rid", pic[0]}, {"kind", "Icon"}, {"icon", nullptr}});

    auto window = app->backend().window("main");
    EXPECT_EQ(builds, window->menu_builds);
    auto tray_menu = app->backend().page_trays()["status"].menu;
    ASSERT_TRUE(tray_menu);
    // The bar and the tray show the same page menu, so each must show every change.
    for (const platform::Menu& menu : {*window->menu, *tray_menu}) {
        const platform::MenuItem& shown_sub = menu.items.at(0);
        EXPECT_EQ("Changed", shown_sub.text);
        EXPECT_FALSE(shown_sub.enabled);
        ASSERT_EQ(3u, shown_sub.children.size());
        EXPECT_EQ("Renamed", shown_sub.children[0].text);
        EXPECT_EQ(std::optional<std::string>("Ctrl+R"), shown_sub.children[0].accelerator);
        EXPECT_TRUE(shown_sub.children[1].checked);
        // Removing the icon keeps the item and its id.
        EXPECT_FALSE(shown_sub.children[2].icon);
        EXPECT_EQ("pic", shown_sub.children[2].id);
    }
}

// An About item shows the metadata it was given: its label names the application, its
// dialog the rest.
TEST_F(Facilities, AnAboutItemShowsItsMetadata) {
    Page p = page();
    const Json metadata = {{"name", "Durer"},
                           {"version", "2.1.0"},
                           {"comments", "Paints agents"},
                           {"copyright", "(c) Ovelo"},
                           {"website", "https://example.com/durer"},
                           {"authors", {"Ada", "Grace"}}};
    // About takes its metadata as an object keyed by "About".
    auto about = p.ok("plugin:menu|new", {{"kind", "Predefined"}, {"options", {{"item", {{"About", metadata}}}}}});
    EXPECT_EQ("_About Durer", p.ok("plugin:menu|text", {{"rid", about[0]}, {"kind", "Predefined"}}));
    auto bar = p.ok("plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", {{about[0], "Predefined"}}}}}});
    p.ok("plugin:menu|set_as_window_menu", {{"rid", bar[0]}});
    auto shown = app->backend().window("main")->menu;
    ASSERT_TRUE(shown);
    EXPECT_EQ("_About Durer", shown->items.at(0).text);
    app->backend().inject_menu_click(shown->items.at(0).key);
    auto dialog = app->backend().wait_dialog(2s);
    ASSERT_TRUE(dialog);
    EXPECT_EQ("About Durer", dialog->dialog.title);
    for (const char* part : {"Durer 2.1.0", "Paints agents", "(c) Ovelo", "https://example.com/durer", "Ada, Grace"})
        EXPECT_NE(std::string::npos, dialog->dialog.text.find(part)) << part << " in " << dialog->dialog.text;
    // Without metadata: the application's own name and version.
    auto plain = p.ok("plugin:menu|new", {{"kind", "Predefined"}, {"options", {{"item", "About"}}}});
    // Without metadata, the label uses the test application's name.
    EXPECT_EQ("_About Shell Test", p.ok("plugin:menu|text", {{"rid", plain[0]}, {"kind", "Predefined"}}));
    // The metadata must be an object; a bare string is refused.
    EXPECT_NE(std::string::npos,
              p.refused("plugin:menu|new", {{"kind", "Predefined"}, {"options", {{"item", {{"About", "Durer"}}}}}})
                  .find("metadata must be a map"));
}

TEST_F(Facilities, PredefinedItemsCarryTheirUsualLabelsUnlessGivenAText) {
    Page p = page();
    const std::pair<Json, const char*> usual[] = {
        {"Copy", "_Copy"},
        {"Cut", "Cu_t"},
        {"Paste", "_Paste"},
        {"SelectAll", "Select _All"},
        {"Undo", "_Undo"},
        {"Redo", "_Redo"},
        {"Minimize", "_Minimize"},
        {"Maximize", "Ma_ximize"},
        {"Fullscreen", "Toggle _Full Screen"},
        {"Hide", "_Hide"},
        {"HideOthers", "Hide _Others"},
        {"ShowAll", "Show _All"},
        {"CloseWindow", "C_lose Window"},
        {"Quit", "_Quit"},
        {"About", "_About Shell Test"},
        {Json{{"About", Json::object()}}, "_About Shell Test"},
        {"Services", "Services"},
        {"Separator", ""},
    };
    // Each item given alone gets its usual label, and each given a text keeps it. About names the
    // test application both as a string and as an object with empty metadata; Separator has an
    // empty label.
    for (const auto& [item, label] : usual) {
        auto made = p.ok("plugin:menu|new", {{"kind", "Predefined"}, {"options", {{"item", item}}}});
        EXPECT_EQ(label, p.ok("plugin:menu|text", {{"rid", made[0]}, {"kind", "Predefined"}})) << item;
        auto own = p.ok("plugin:menu|new", {{"kind", "Predefined"}, {"options", {{"item", item}, {"text", "Mine"}}}});
        EXPECT_EQ("Mine", p.ok("plugin:menu|text", {{"rid", own[0]}, {"kind", "Predefined"}})) << item;
    }

    // As a menu bar shows them: the editing items and Fullscreen with their labels, the
    // ones only macOS has left out, a given text kept.
    auto menu = p.ok("plugin:menu|new", {{"kind", "Menu"},
                                         {"options",
                                          {{"items",
                                            {{{"item", "Copy"}},
                                             {{"item", "Paste"}, {"text", "Einfügen"}},
                                             {{"item", "Services"}},
                                             {{"item", "Fullscreen"}}}}}}});
    // The bar shows three of the four items: Services is left out.
    EXPECT_EQ(nullptr, p.ok("plugin:menu|set_as_window_menu", {{"rid", menu[0]}}));
    auto shown = app->backend().window("main")->menu;
    ASSERT_TRUE(shown);
    ASSERT_EQ(3u, shown->items.size());
    EXPECT_EQ(platform::MenuItem::Kind::Predefined, shown->items[0].kind);
    EXPECT_EQ("_Copy", shown->items[0].text);
    // standard_label marks a label the shell chose; a given text clears it.
    EXPECT_TRUE(shown->items[0].standard_label);
    EXPECT_EQ("Einfügen", shown->items[1].text);
    EXPECT_FALSE(shown->items[1].standard_label);
    EXPECT_EQ("Toggle _Full Screen", shown->items[2].text);
    // Two clicks of Fullscreen turn it on and then off.
    app->backend().inject_menu_click(shown->items[2].key);
    EXPECT_TRUE(app->backend().window("main")->fullscreen);
    app->backend().inject_menu_click(shown->items[2].key);
    EXPECT_FALSE(app->backend().window("main")->fullscreen);

    // The usual menu bar: a labelled Edit menu and a View menu with Fullscreen.
    auto usual_bar = p.ok("plugin:menu|create_default");
    // The default bar is shown so its submenus' labels can be checked.
    p.ok("plugin:menu|set_as_window_menu", {{"rid", usual_bar[0]}});
    shown = app->backend().window("main")->menu;
    ASSERT_TRUE(shown);
    // Children are grouped by their submenu's text; empty labels are separators.
    std::map<std::string, std::vector<std::string>> labels;
    for (const auto& submenu : shown->items)
        for (const auto& item : submenu.children) labels[submenu.text].push_back(item.text);
    using Labels = std::vector<std::string>;
    EXPECT_EQ((Labels{"_Undo", "_Redo", "", "Cu_t", "_Copy", "_Paste", "", "Select _All"}), labels["Edit"]);
    EXPECT_EQ((Labels{"Toggle _Full Screen"}), labels["View"]);
    EXPECT_EQ((Labels{"C_lose Window", "_Quit"}), labels["File"]);
    EXPECT_EQ((Labels{"_About Shell Test"}), labels["Help"]);
}

TEST_F(Facilities, APopupOfAPageMenuAnswersWhenClosedAndItsItemHearsTheClick) {
    Page p = page();
    auto menu = p.ok("plugin:menu|new",
                     {{"kind", "Menu"},
                      {"options", {{"items", {{{"id", "settings-general"}, {"text", "General"}, {"handler", 3}}}}}}});
    // Sent raw so the test can watch the answer while the popup is open.
    auto answer =
        app->backend().inject_ipc("main", "plugin:menu|popup",
                                  {{"rid", menu[0]}, {"kind", "Menu"}, {"at", {{"Logical", {{"x", 10}, {"y", 20}}}}}});
    auto shown = app->backend().wait_popup(2s);
    ASSERT_TRUE(shown);
    ASSERT_TRUE(shown->position);
    EXPECT_EQ(20, shown->position->y);
    EXPECT_EQ("settings-general", shown->menu.items.at(0).id);
    // The answer waits until the popup closes.
    EXPECT_EQ(std::future_status::timeout, answer.wait_for(50ms));
    // Closing the popup by an item's key clicks that item: the answer arrives, handler 3 gets the
    // id, and so does the application.
    ASSERT_TRUE(app->backend().close_popup(shown->menu.items.at(0).key, 10ms));
    ASSERT_EQ(std::future_status::ready, answer.wait_for(2s));
    EXPECT_TRUE(answer.get().ok);
    EXPECT_TRUE(wait_until([&] { return callbacks(*app, "main").size() == 1; }, 2s));
    EXPECT_EQ((std::pair<std::uint64_t, Json>{3, "settings-general"}), callbacks(*app, "main").at(0));
    EXPECT_EQ((std::vector<std::string>{"settings-general"}), clicks.lines());

    // At the pointer, and failures of the backend reach the page.
    auto at_pointer = app->backend().inject_ipc("main", "plugin:menu|popup", {{"rid", menu[0]}, {"kind", "Menu"}});
    // Without "at" the popup has no position, so it shows at the pointer.
    shown = app->backend().wait_popup(2s);
    ASSERT_TRUE(shown);
    EXPECT_FALSE(shown->position);
    ASSERT_TRUE(app->backend().close_popup());
    EXPECT_TRUE(at_pointer.get().ok);
    // The failure the backend reports for showing the popup becomes the refusal's text.
    app->backend().fail_operation("show_popup", "no pointer");
    EXPECT_EQ("no pointer", p.refused("plugin:menu|popup", {{"rid", menu[0]}, {"kind", "Menu"}}));
    EXPECT_EQ("window `nowhere` not found",
              p.refused("plugin:menu|popup", {{"rid", menu[0]}, {"kind", "Menu"}, {"window", "nowhere"}}));
}

// An image's size is judged from its header, before its pixels are decoded; the refusal
// names the bounds. Formats without a size to judge (SVG) are refused.
TEST_F(Facilities, ImagesDeclaringHugeSizesAreRefusedFromTheirHeader) {
    Page p = page();
    const std::string bounds = "images may have at most 4096 pixels on a side and 4194304 in all";
    const long peak_before = peak_rss_kib();
    // Decoded, each 16384 × 16384 image would need 16384 × 16384 × 4 bytes, 1 GiB, and eight would
    // need 8 GiB; the peak check below, under 256 MiB, shows none was decoded.
    for (int i = 0; i < 8; ++i) {
        auto refused = p.refused("plugin:image|from_bytes", {{"bytes", bmp_declaring(16384, 16384)}});
        EXPECT_EQ("the image is 16384x16384 pixels; " + bounds, refused);
    }
    EXPECT_EQ("the image is 30000x30000 pixels; " + bounds,
              p.refused("plugin:image|from_bytes", {{"bytes", png_declaring(30000, 30000)}}));
    // Each side fits within 4096, but 4096 × 2048 is 8,388,608 pixels, twice the total bound of
    // 4,194,304 (2048 × 2048).
    EXPECT_EQ("the image is 4096x2048 pixels; " + bounds,
              p.refused("plugin:image|from_bytes", {{"bytes", png_declaring(4096, 2048)}}));
    // new checks the declared size before the pixel data: 5000 exceeds one side although the array
    // is empty.
    EXPECT_EQ("the image is 5000x1 pixels; " + bounds,
              p.refused("plugin:image|new", {{"rgba", Json::array()}, {"width", 5000}, {"height", 1}}));
    // Eight such images decoded would have taken gigabytes.
    EXPECT_LT(peak_rss_kib() - peak_before, 256 * 1024);

    // An SVG has no declared size to judge, so it is refused as a format outside PNG, JPEG, ICO
    // and BMP.
    const std::string svg = R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16"><filter id="b">)svg"
                            R"svg(<feGaussianBlur stdDeviation="900"/></filter>)svg"
                            R"svg(<rect width="16" height="16" filter="url(#b)"/></svg>)svg";
    EXPECT_EQ("failed to decode the image: it is not a PNG, JPEG, ICO or BMP image",
              p.refused("plugin:image|from_bytes", {{"bytes", std::vector<std::uint8_t>(svg.begin(), svg.end())}}));
    // No refused image leaves a resource behind.
    EXPECT_EQ(0u, platform::live_page_resources(app->handle()));
}

// A page's images, menu item icons and tray icons together hold at most 64 MiB of
// pixels; closing one gives its room back. The largest image's RGBA can be read.
TEST_F(Facilities, APagesImagesShareOneBudget) {
    build(*app, options("other"));
    Page p = page(), other{*app, "other"};
    auto largest = encoded_sized("png", 512, 512);
    ASSERT_FALSE(largest.empty());
    std::vector<Json> images;
    // 512 × 512 × 4 bytes is 1 MiB, so 64 images fill the 64 MiB budget exactly.
    for (int i = 0; i < 64; ++i) images.push_back(p.ok("plugin:image|from_bytes", {{"bytes", largest}}));
    const std::string over = "the page's images would hold more than 64 MiB of pixels, the limit for one page";
    EXPECT_EQ(over, p.refused("plugin:image|from_bytes", {{"bytes", largest}}));
    // Even a 1 × 1 image, 4 bytes, no longer fits.
    EXPECT_EQ(over, p.refused("plugin:image|new", {{"rgba", rgba_of(1, 1, 1, 2, 3)}, {"width", 1}, {"height", 1}}));
    // A copy as a menu item's icon takes room of its own.
    EXPECT_EQ(over,
              p.refused("plugin:menu|new", {{"kind", "Icon"}, {"options", {{"text", "I"}, {"icon", images[0]}}}}));
    EXPECT_EQ(over, p.refused("plugin:tray|new", {{"options", {{"icon", images[0]}}}}));
    // Another page has a budget of its own.
    other.ok("plugin:image|from_bytes", {{"bytes", largest}});

    // The 1 MiB of RGBA from a full-size image can still be read back.
    EXPECT_EQ(512u * 512 * 4, bytes_of(p.ok("plugin:image|rgba", {{"rid", images[0]}})).size());

    // Closing one image frees 1 MiB, which the icon copy made next takes, so the budget stays full
    // until that icon is cleared.
    p.ok("plugin:resources|close", {{"rid", images[1]}});
    auto icon = p.ok("plugin:menu|new", {{"kind", "Icon"}, {"options", {{"text", "I"}, {"icon", images[0]}}}});
    EXPECT_EQ(over, p.refused("plugin:image|from_bytes", {{"bytes", largest}}));
    p.ok("plugin:menu|set_icon", {{"rid", icon[0]}, {"kind", "Icon"}, {"icon", nullptr}});
    p.ok("plugin:image|from_bytes", {{"bytes", largest}});
}

TEST_F(Facilities, ImagesComeFromPixelsEncodedBytesAndFiles) {
    Page p = page();
    auto rid = p.ok("plugin:image|new", {{"rgba", rgba_of(2, 1, 9, 8, 7)}, {"width", 2}, {"height", 1}});
    EXPECT_EQ((std::vector<std::uint8_t>{9, 8, 7, 255, 9, 8, 7, 255}),
              bytes_of(p.ok("plugin:image|rgba", {{"rid", rid}})));
    // rgba_of(2, 1, …) holds 8 bytes, while 3 × 1 pixels need 3 × 4 = 12.
    EXPECT_EQ("the RGBA data holds 8 bytes, but an image of 3x1 needs 12",
              p.refused("plugin:image|new", {{"rgba", rgba_of(2, 1, 9, 8, 7)}, {"width", 3}, {"height", 1}}));
    EXPECT_NE(
        std::string::npos,
        p.refused("plugin:image|new", {{"rgba", {1, 2, 300, 4}}, {"width", 1}, {"height", 1}}).find("expected a byte"));

    // Each format holds the same 3 × 2 red picture; the checks leave room for JPEG's lossy
    // colours.
    for (const char* format : {"png", "jpeg", "ico", "bmp"}) {
        SCOPED_TRACE(format);
        auto bytes = encoded(format);
        ASSERT_FALSE(bytes.empty()) << "ImageMagick made no " << format;
        auto image = p.ok("plugin:image|from_bytes", {{"bytes", bytes}});
        EXPECT_EQ((Json{{"width", 3}, {"height", 2}}), p.ok("plugin:image|size", {{"rid", image}}));
        auto pixels = bytes_of(p.ok("plugin:image|rgba", {{"rid", image}}));
        ASSERT_EQ(24u, pixels.size());
        EXPECT_GE(pixels[0], 250);  // red, give or take JPEG
        EXPECT_LE(pixels[1], 5);
        EXPECT_EQ(255, pixels[3]);
    }
    EXPECT_NE(std::string::npos,
              p.refused("plugin:image|from_bytes", {{"bytes", {1, 2, 3, 4}}}).find("failed to decode the image"));

    // The folder is named with the process id, so test processes running at the same time do not
    // share it.
    auto dir = std::filesystem::temp_directory_path() / ("ovelo-image-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto png = encoded("png");
    std::ofstream(dir / "red.png", std::ios::binary).write(reinterpret_cast<const char*>(png.data()), png.size());
    auto from_file = p.ok("plugin:image|from_path", {{"path", (dir / "red.png").string()}});
    EXPECT_EQ((Json{{"width", 3}, {"height", 2}}), p.ok("plugin:image|size", {{"rid", from_file}}));
    EXPECT_NE(std::string::npos,
              p.refused("plugin:image|from_path", {{"path", (dir / "none.png").string()}}).find("failed to read"));

    // Usable as a menu item's icon: by resource id, by path, as bytes.
    for (const Json& icon : {Json(from_file), Json((dir / "red.png").string()), Json(png)}) {
        // An icon may be an image rid, a file path string or the encoded bytes; each shows at
        // width 3 and can be cleared with null.
        auto item =
            p.ok("plugin:menu|new", {{"kind", "Icon"}, {"options", {{"id", "pic"}, {"text", "Pic"}, {"icon", icon}}}});
        auto bar = p.ok("plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", {{item[0], "Icon"}}}}}});
        p.ok("plugin:menu|set_as_window_menu", {{"rid", bar[0]}});
        auto shown = app->backend().window("main")->menu;
        ASSERT_TRUE(shown && shown->items.at(0).icon);
        EXPECT_EQ(3, shown->items[0].icon->width);
        p.ok("plugin:menu|set_icon", {{"rid", item[0]}, {"kind", "Icon"}, {"icon", nullptr}});
        EXPECT_FALSE(app->backend().window("main")->menu->items[0].icon);
    }
    std::filesystem::remove_all(dir);
}

// Bytes a page passes as a Uint8Array arrive as JSON.stringify writes one, an object of
// the numbers by index: every bytes argument takes that form as it takes an array.
TEST_F(Facilities, BytesArgumentsTakeTypedArraysAsArrays) {
    Page p = page();
    const std::vector<std::uint8_t> pixels = {9, 8, 7, 255, 1, 2, 3, 4};
    const auto png = encoded("png");
    ASSERT_FALSE(png.empty());
    // Every bytes argument is tried once as a plain array and once in the object form a page's
    // Uint8Array arrives in.
    for (const bool typed : {false, true}) {
        SCOPED_TRACE(typed ? "Uint8Array" : "array");
        auto as_sent = [&](const std::vector<std::uint8_t>& b) { return typed ? typed_array(b) : Json(b); };
        auto image = p.ok("plugin:image|new", {{"rgba", as_sent(pixels)}, {"width", 2}, {"height", 1}});
        EXPECT_EQ(pixels, bytes_of(p.ok("plugin:image|rgba", {{"rid", image}})));
        auto decoded = p.ok("plugin:image|from_bytes", {{"bytes", as_sent(png)}});
        EXPECT_EQ((Json{{"width", 3}, {"height", 2}}), p.ok("plugin:image|size", {{"rid", decoded}}));
        auto item = p.ok("plugin:menu|new",
                         {{"kind", "Icon"}, {"options", {{"id", "pic"}, {"text", "Pic"}, {"icon", as_sent(png)}}}});
        auto bar = p.ok("plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", {{item[0], "Icon"}}}}}});
        p.ok("plugin:menu|set_as_window_menu", {{"rid", bar[0]}});
        auto shown = app->backend().window("main")->menu;
        ASSERT_TRUE(shown && shown->items.at(0).icon);
        EXPECT_EQ(3, shown->items[0].icon->width);
        auto tray = p.ok("plugin:tray|new", {{"options", {{"id", typed ? "typed" : "array"}, {"icon", as_sent(png)}}}});
        auto trays = app->backend().page_trays();
        ASSERT_TRUE(trays[typed ? "typed" : "array"].icon);
        EXPECT_EQ(2, trays[typed ? "typed" : "array"].icon->height);
    }
    // Only the indexes 0..n-1, each once, and bytes.
    const std::string prefix = "invalid args `bytes` for command `plugin:image|from_bytes`: ";
    // Refused forms: a gap in the indexes ("2" after "0"), a leading zero, a non-number, a
    // negative index, a value above 255, and a string value.
    const struct {
        Json bytes;
        std::string why;
    } refused[] = {
        {{{"0", 137}, {"2", 80}}, R"(invalid value: map with key "2", expected a sequence of bytes)"},
        {{{"0", 137}, {"01", 80}}, R"(invalid value: map with key "01", expected a sequence of bytes)"},
        {{{"0", 137}, {"x", 80}}, R"(invalid value: map with key "x", expected a sequence of bytes)"},
        {{{"0", 137}, {"-1", 80}}, R"(invalid value: map with key "-1", expected a sequence of bytes)"},
        {{{"0", 256}}, "invalid value: integer `256`, expected a byte"},
        {{{"0", "a"}}, R"(invalid value: string "a", expected a byte)"},
    };
    for (const auto& c : refused) EXPECT_EQ(prefix + c.why, p.refused("plugin:image|from_bytes", {{"bytes", c.bytes}}));
}

TEST_F(Facilities, PagesMakeTrayIconsWithMenusAndALifeOfTheirOwn) {
    Page p = page();
    auto menu = p.ok("plugin:menu|new",
                     {{"kind", "Menu"}, {"options", {{"items", {{{"id", "settings-models"}, {"text", "Models"}}}}}}});
    auto image = p.ok("plugin:image|new", {{"rgba", rgba_of(2, 2, 0, 0, 255)}, {"width", 2}, {"height", 2}});
    auto tray =
        p.ok("plugin:tray|new",
             {{"options", {{"id", "status"}, {"icon", image}, {"menu", {menu[0], "Menu"}}, {"tooltip", "Agent"}}},
              {"handler", 4}});
    // tray|new answers [rid, id].
    EXPECT_EQ("status", tray[1]);
    auto trays = app->backend().page_trays();
    ASSERT_EQ(1u, trays.count("status"));
    EXPECT_EQ("Agent", trays["status"].tooltip);
    ASSERT_TRUE(trays["status"].icon);
    EXPECT_EQ(2, trays["status"].icon->width);
    ASSERT_TRUE(trays["status"].menu);
    EXPECT_EQ("settings-models", trays["status"].menu->items.at(0).id);
    // Trays made by pages are kept apart from the application's own tray, which stays unset.
    EXPECT_FALSE(app->backend().tray()) << "the application's own tray is a different one";

    EXPECT_EQ("a tray icon with id `status` already exists",
              p.refused("plugin:tray|new", {{"options", {{"id", "status"}}}}));
    auto found = p.ok("plugin:tray|get_by_id", {{"id", "status"}});
    // get_by_id answers the same [rid, id] pair that creating the tray gave.
    EXPECT_EQ(tray, found);
    EXPECT_EQ(nullptr, p.ok("plugin:tray|get_by_id", {{"id", "other"}}));

    p.ok("plugin:tray|set_visible", {{"rid", tray[0]}, {"visible", false}});
    p.ok("plugin:tray|set_title", {{"rid", tray[0]}, {"title", "Ovelo"}});
    p.ok("plugin:tray|set_tooltip", {{"rid", tray[0]}, {"tooltip", nullptr}});
    p.ok("plugin:tray|set_menu", {{"rid", tray[0]}, {"menu", nullptr}});
    p.ok("plugin:tray|set_icon", {{"rid", tray[0]}, {"icon", nullptr}});
    p.ok("plugin:tray|set_icon_as_template", {{"rid", tray[0]}, {"asTemplate", true}});
    p.ok("plugin:tray|set_show_menu_on_left_click", {{"rid", tray[0]}, {"onLeft", false}});
    p.ok("plugin:tray|set_temp_dir_path", {{"rid", tray[0]}, {"path", "/tmp"}});
    trays = app->backend().page_trays();
    EXPECT_FALSE(trays["status"].visible);
    EXPECT_EQ("Ovelo", trays["status"].title);
    // A null tooltip shows as an empty string.
    EXPECT_EQ("", trays["status"].tooltip);
    EXPECT_FALSE(trays["status"].menu);
    EXPECT_FALSE(trays["status"].icon);
    // An image's rid given as a Menu is refused.
    EXPECT_NE(std::string::npos,
              p.refused("plugin:tray|set_menu", {{"rid", tray[0]}, {"menu", {image, "Menu"}}}).find("is invalid"));

    p.ok("plugin:tray|remove_by_id", {{"id", "status"}});
    EXPECT_TRUE(app->backend().page_trays().empty());
    // After remove_by_id the rid is still known but names a removed tray, so its commands are
    // refused with that reason.
    EXPECT_EQ("the tray icon `status` was removed",
              p.refused("plugin:tray|set_visible", {{"rid", tray[0]}, {"visible", true}}));
    EXPECT_EQ("no tray icon with id `status`", p.refused("plugin:tray|remove_by_id", {{"id", "status"}}));

    // A tray without an id gets one; closing its last id or a reload removes it.
    auto unnamed = p.ok("plugin:tray|new");
    // An unnamed tray's id is "tray-" followed by its rid; closing that rid removes the tray.
    EXPECT_EQ("tray-" + unnamed[0].dump(), unnamed[1]);
    p.ok("plugin:resources|close", {{"rid", unnamed[0]}});
    EXPECT_TRUE(app->backend().page_trays().empty());
    p.ok("plugin:tray|new", {{"options", {{"id", "again"}}}});
    // A new document removes the trays its page made.
    ASSERT_TRUE(app->backend().inject_document_committed("main", "http://127.0.0.1:9/"));
    EXPECT_TRUE(app->backend().page_trays().empty());
}

TEST_F(Facilities, PathsAndBaseFolders) {
    Page p = page();
    struct Case {
        const char* cmd;
        Json args;
        Json answer;  // a string: the error text when `ok` is false
        bool ok = true;
    };
    // join keeps a later absolute part relative to what comes before ("a", "/b" gives "a/b"),
    // while resolve starts again at each absolute part ("/x", "y", "/z", "w/.." gives "/z").
    const Case cases[] = {
        {"basename", {{"path", "/a/b/file.tar.gz"}}, "file.tar.gz"},
        {"basename", {{"path", "/a/b/file.tar.gz"}, {"ext", ".gz"}}, "file.tar"},
        {"basename", {{"path", "/a/b/"}}, "b"},
        {"basename", {{"path", "/"}}, "Couldn't get the basename", false},
        {"dirname", {{"path", "/a/b/file.txt"}}, "/a/b"},
        {"dirname", {{"path", "/"}}, "Couldn't get the parent directory", false},
        {"extname", {{"path", "/a/file.tar.gz"}}, "gz"},
        {"extname", {{"path", "/a/file"}}, "Couldn't get the extension of the file", false},
        {"is_absolute", {{"path", "/x"}}, true},
        {"is_absolute", {{"path", "x/y"}}, false},
        {"join", {{"paths", {"/a", "b/../c", "d"}}}, "/a/c/d"},
        {"join", {{"paths", {"a", "/b"}}}, "a/b"},
        {"normalize", {{"path", "/foo/bar//baz/asdf/quux/.."}}, "/foo/bar/baz/asdf"},
        {"normalize", {{"path", ""}}, "."},
        {"resolve", {{"paths", {"/x", "y", "/z", "w/.."}}}, "/z"},
        {"join",
         {{"paths", "a"}},
         "invalid args `paths` for command `plugin:path|join`: invalid type: string \"a\", expected a sequence",
         false},
        {"resolve_directory", {{"directory", 99}}, "unknown base directory 99", false},
    };
    for (const auto& c : cases) {
        auto a = p(std::string("plugin:path|") + c.cmd, c.args);
        EXPECT_EQ(c.ok, a.ok) << c.cmd << " " << c.args.dump();
        EXPECT_EQ(c.answer, a.value) << c.cmd << " " << c.args.dump();
    }
    auto cwd = std::filesystem::current_path().string();
    // A relative resolve starts from the process's working directory.
    EXPECT_EQ(cwd + "/a", p.ok("plugin:path|resolve", {{"paths", {"a"}}}));

    auto config = platform::app_config_dir(app->handle());
    ASSERT_TRUE(config);
    // Base folders go by number: 13 gives the app config folder, 17 the app log folder and 11 the
    // resource folder, as the comparisons show.
    EXPECT_EQ((*config / "x.json").string(),
              p.ok("plugin:path|resolve_directory", {{"directory", 13}, {"path", "x.json"}}));
    EXPECT_EQ(platform::app_log_dir(app->handle())->string(),
              p.ok("plugin:path|resolve_directory", {{"directory", 17}}));
    EXPECT_EQ(platform::resource_dir(app->handle())->string(),
              p.ok("plugin:path|resolve_directory", {{"directory", 11}}));
    // A path added to a base folder must be relative.
    EXPECT_EQ("the path must be relative to the folder",
              p.refused("plugin:path|resolve_directory", {{"directory", 13}, {"path", "/etc/passwd"}}));
}

TEST_F(Facilities, WebViewWindowAndApplicationQueries) {
    Page p = page();
    EXPECT_EQ((Json::array({{{"label", "main"}, {"windowLabel", "main"}}})), p.ok("plugin:webview|get_all_webviews"));
    EXPECT_EQ((Json{{"width", 800}, {"height", 600}}), p.ok("plugin:webview|webview_size", {{"label", "main"}}));
    EXPECT_EQ((Json{{"x", 0}, {"y", 0}}), p.ok("plugin:webview|webview_position"));
    EXPECT_EQ("webview `ghost` not found", p.refused("plugin:webview|webview_size", {{"label", "ghost"}}));
    p.ok("plugin:webview|internal_toggle_devtools");
    EXPECT_EQ(1, app->backend().window("main")->devtools_toggles);

    // The test backend reports one monitor 1920 wide whose work area is 1040 high.
    auto monitors = p.ok("plugin:window|available_monitors");
    ASSERT_EQ(1u, monitors.size());
    EXPECT_EQ(1920, monitors[0]["size"]["width"]);
    EXPECT_EQ(1040, monitors[0]["workArea"]["size"]["height"]);
    EXPECT_EQ(monitors[0], p.ok("plugin:window|primary_monitor"));
    EXPECT_EQ(monitors[0], p.ok("plugin:window|current_monitor"));
    EXPECT_EQ(monitors[0], p.ok("plugin:window|monitor_from_point", {{"x", 5}, {"y", 5}}));
    // A point outside every monitor answers null.
    EXPECT_EQ(nullptr, p.ok("plugin:window|monitor_from_point", {{"x", 5000}, {"y", 5}}));
    EXPECT_EQ((Json{{"x", 0}, {"y", 0}}), p.ok("plugin:window|cursor_position"));
    EXPECT_EQ(false, p.ok("plugin:window|is_always_on_top"));
    // The failure the backend reports becomes the refusal.
    app->backend().fail_operation("monitors", "no screens");
    EXPECT_EQ("no screens", p.refused("plugin:window|available_monitors"));

    EXPECT_EQ(true, p.ok("plugin:app|supports_multiple_windows"));
    EXPECT_TRUE(p.ok("plugin:app|shell_version").is_string());
    EXPECT_EQ(nullptr, p.ok("plugin:app|bundle_type"));
    // A listener registered with handler 12 is removed by channelId 12; a second removal is
    // refused.
    p.ok("plugin:app|register_listener", {{"event", "back-button"}, {"handler", 12}});
    p.ok("plugin:app|remove_listener", {{"event", "back-button"}, {"channelId", 12}});
    EXPECT_EQ("no listener 12 of event `back-button` is registered",
              p.refused("plugin:app|remove_listener", {{"event", "back-button"}, {"channelId", 12}}));
    EXPECT_EQ(
        "invalid args `handler` for command `plugin:app|register_listener`: invalid type: boolean `true`, "
        "expected a callback id",
        p.refused("plugin:app|register_listener", {{"event", "x"}, {"handler", true}}));

    // Every command of the updater says so while none is registered.
    for (const auto& area : platform::command_areas())
        for (const auto& c : area.name == "updater" ? area.commands : std::vector<platform::Command>{})
            EXPECT_EQ("updates are not configured: this desktop shell was built without a public key to verify them",
                      p.refused("plugin:updater|" + c.name));
    // "ovelo:callback" carries the bridge's callbacks to pages, so a page may not emit it.
    EXPECT_EQ("the event name `ovelo:callback` is reserved for the bridge's callbacks",
              p.refused("plugin:event|emit", {{"event", "ovelo:callback"}, {"payload", {{"id", 1}}}}));
}

// A window command acts on the window its "label" names, and refuses a label no window
// has; without one it acts on the calling window.
TEST_F(Facilities, WindowCommandsActOnTheLabelledWindowAndRefuseUnknownLabels) {
    auto other = options("other");
    other.inner_size = {640, 480};
    build(*app, other);
    Page p = page();
    EXPECT_EQ((Json{{"width", 640}, {"height", 480}}), p.ok("plugin:window|inner_size", {{"label", "other"}}));
    EXPECT_EQ((Json{{"width", 800}, {"height", 600}}), p.ok("plugin:window|inner_size"));
    EXPECT_EQ("title of other", p.ok("plugin:window|title", {{"label", "other"}}));

    // Every command of the window area the shell provides, but the list of all windows.
    std::vector<std::string> names;
    // Collects the window area's commands that have a run function, except get_all_windows.
    for (const auto& area : platform::command_areas())
        if (area.name == "window")
            for (const auto& c : area.commands)
                if (c.run && c.name != "get_all_windows") names.push_back(c.name);
    // At least 30 commands must be checked.
    EXPECT_GE(names.size(), 30u);
    // One argument set for every command: a label that names no window, plus x and y for commands
    // that take a point.
    const Json args = {{"label", "no-such-window"}, {"x", 1}, {"y", 1}};
    for (const auto& name : names)
        EXPECT_EQ("window `no-such-window` not found", p.refused("plugin:window|" + name, args)) << name;
    for (const char* name : {"webview_size", "webview_position", "internal_toggle_devtools"})
        EXPECT_EQ("webview `no-such-window` not found", p.refused(std::string("plugin:webview|") + name, args));
    // Main must still exist and not be minimized: an unknown label never falls back to the calling
    // window.
    ASSERT_TRUE(app->backend().window("main")) << "a close with an unknown label closed the calling window";
    EXPECT_FALSE(app->backend().window("main")->minimized);

    // A known label acts on that window alone.
    p.ok("plugin:window|minimize", {{"label", "other"}});
    EXPECT_TRUE(app->backend().window("other")->minimized);
    EXPECT_FALSE(app->backend().window("main")->minimized);
}

// Every key of the access table in the facilities' areas answers, whatever the
// arguments; none says it is not available.
TEST(FacilityKeys, EveryKeyOfTheAccessTableIsAnswered) {
    auto app = start();
    build(app, options("main"));
    auto authority = ovelo::manifest::build_access_authority();
    int asked = 0;
    for (const auto& [key, grants] : authority.allowed) {
        // window|close is skipped: without a label it acts on the calling window, which every
        // later call comes from.
        if (key.rfind("plugin:", 0) != 0 || key == "plugin:window|close" || key == "plugin:process|restart") continue;
        // The area lies between "plugin:" (7 characters) and '|': "plugin:menu|new" gives "menu".
        std::string area = key.substr(7, key.find('|') - 7);
        static const std::set<std::string> facility_areas = {"menu",   "image", "tray",      "path",    "webview",
                                                             "window", "app",   "resources", "updater", "event"};
        if (!facility_areas.count(area)) continue;
        // One argument set for every key. Answers may well be refusals; only the two outcomes
        // below are ruled out.
        auto a = call(app, "main", key, Json{{"rid", 1}, {"kind", "Menu"}, {"event", "x"}, {"path", "/a/b"}});
        ++asked;
        EXPECT_EQ(std::string::npos, a.value.dump().find(kNotAvailable)) << key;
        EXPECT_NE("no answer", a.value) << key;
    }
    // Fails if no key of the table fell in the facilities' areas, which would leave the loop
    // checking nothing.
    EXPECT_GT(asked, 0);
}

}  // namespace
}  // namespace platform_test
