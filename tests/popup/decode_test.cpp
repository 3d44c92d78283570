// The popup-menu description: accepted forms and every refusal text, at the top level
// of `items` and deep inside submenus.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/popup/entry.h"

namespace ovelo::shell::popup {
namespace {

using Json = nlohmann::json;

// A compact picture of decoded entries, so expectations read like the input.
std::string render(const std::vector<PopupMenuEntry>& entries);

// Picks the alternative with get_if; an item shows its checked state only when `checked` holds a
// value, so a null or absent `checked` adds nothing, while false adds ",unchecked".
std::string render(const PopupMenuEntry& entry) {
    if (const auto* item = std::get_if<PopupItem>(&entry.value)) {
        std::string out = "item(" + item->id + "," + item->text + "," + (item->enabled ? "on" : "off");
        if (item->checked) out += *item->checked ? ",checked" : ",unchecked";
        return out + ")";
    }
    // Separators carry no data, so only the alternative is tested.
    if (std::holds_alternative<PopupSeparator>(entry.value)) return "sep";
    if (const auto* sub = std::get_if<PopupSubmenu>(&entry.value)) {
        // The children's list follows the header with no space, so nesting reads like the input,
        // e.g. "sub(More,on)[sep pre(Cut)]".
        return "sub(" + sub->text + "," + (sub->enabled ? "on" : "off") + ")" + render(sub->items);
    }
    // Any entry that is none of the three kinds above is read as predefined; std::get throws
    // std::bad_variant_access should it hold anything else.
    const auto& pre = std::get<PopupPredefined>(entry.value);
    // An empty text still counts as given and renders as "pre(Copy,)", while an absent text adds
    // nothing.
    return "pre(" + pre.item + (pre.text ? "," + *pre.text : "") + ")";
}

// Entries are joined by single spaces inside brackets, so an empty list renders as "[]" and two
// entries as "[sep pre(Cut)]".
std::string render(const std::vector<PopupMenuEntry>& entries) {
    std::string out = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) out += (i ? " " : "") + render(entries[i]);
    return out + "]";
}

// What decoding gives: the rendering, or "error: " and the refusal text.
std::string decode(const Json& items) {
    // The result is either the decoded list or an error string; errors keep their exact text so
    // expectations can compare it whole.
    auto result = decode_popup_entries(items);
    return result ? render(*result) : "error: " + result.error();
}

// The entry as the fifth element of a submenu three levels deep.
Json nest_deep(const Json& entry) {
    // Four separators come before the entry, so it is decoded as the fifth element. The innermost
    // two levels use object form and the outer one array form, so both submenu forms carry the
    // entry down.
    Json level3 = {{"kind", "submenu"},
                   {"text", "c"},
                   {"enabled", true},
                   {"items",
                    {Json::array({"separator"}), Json::array({"separator"}), Json::array({"separator"}),
                     Json::array({"separator"}), entry}}};
    Json level2 = {{"kind", "submenu"}, {"text", "b"}, {"enabled", true}, {"items", {level3}}};
    Json level1 = Json::array({"submenu", "a", true, {level2}});
    return Json::array({level1});
}

std::string decode_deep(const Json& entry) {
    // The entry sits three submenus deep, which is why integer kinds that count as variant indices
    // are accepted here but refused at the top.
    const std::string out = decode(nest_deep(entry));
    // Errors come back unchanged, so a nested failure is compared with its full refusal text.
    if (out.starts_with("error: ")) return out;
    // Strip the wrapping: "[sub(a,on)[sub(b,on)[sub(c,on)[sep sep sep sep X]]]]".
    const std::string head = "[sub(a,on)[sub(b,on)[sub(c,on)[sep sep sep sep ";
    EXPECT_TRUE(out.starts_with(head)) << out;
    // Drops the fixed head and the four closing brackets of the list and three submenus. For
    // example, "...[sep sep sep sep sep]]]]" leaves "sep".
    return out.substr(head.size(), out.size() - head.size() - 4);
}

// One row of the table: an entry and the expected outcome in each position.
struct EntryCase {
    const char* entry;  // one entry, as JSON text
    std::string top;  // decoding it at the top level of `items`
    std::string nested;  // decoding it inside a submenu's items ("" = same as top)
};

const std::string kNotAnEntry = "error: invalid type: {}, expected internally tagged enum PopupMenuEntry";
// The list of known kinds that follows every "unknown variant" refusal.
const std::string kKinds = "expected one of `item`, `separator`, `submenu`, `predefined`";

// Rows come in groups: accepted forms, then refusals by entry form, kind, object members and array
// members. Integer kinds 0 to 3 are refused at the top but read as an index in submenus, so kind 1
// decodes as "sep" when nested; 4 or more is out of range there.
const EntryCase kEntryCases[] = {
    // Accepted forms.
    {R"({"kind":"item","id":"a","text":"Open","enabled":true})", "item(a,Open,on)", ""},
    {R"({"kind":"item","id":"a","text":"Open","enabled":true,"checked":false})", "item(a,Open,on,unchecked)", ""},
    {R"({"kind":"item","id":"a","text":"Open","enabled":false,"checked":null})", "item(a,Open,off)", ""},
    {R"(["item","a","Open",true,null])", "item(a,Open,on)", ""},
    {R"(["item","","",false,true])", "item(,,off,checked)", ""},
    {R"(["separator"])", "sep", ""},
    {R"({"kind":"separator","label":"x","icon":{"deep":[1,2]},"id":5})", "sep", ""},
    {R"({"kind":"item","id":"a","text":"t","enabled":true,"icon":null,"zzz":[{}]})", "item(a,t,on)", ""},
    {R"({"kind":"predefined","item":"Copy"})", "pre(Copy)", ""},
    {R"({"kind":"predefined","item":"NoSuchThing","text":"Label"})", "pre(NoSuchThing,Label)", ""},
    {R"(["predefined","copy",null])", "pre(copy)", ""},
    {R"({"kind":"submenu","text":"More","enabled":false,"items":[]})", "sub(More,off)[]", ""},
    {R"(["submenu","More",true,[["separator"],{"kind":3,"item":"Cut"}]])", "sub(More,on)[sep pre(Cut)]", ""},

    // The form of the entry.
    {"null", "error: invalid type: unit value, expected internally tagged enum PopupMenuEntry", ""},
    {"5", "error: invalid type: integer `5`, expected internally tagged enum PopupMenuEntry", ""},
    {"-7", "error: invalid type: integer `-7`, expected internally tagged enum PopupMenuEntry", ""},
    {"1.5", "error: invalid type: floating point `1.5`, expected internally tagged enum PopupMenuEntry", ""},
    {"true", "error: invalid type: boolean `true`, expected internally tagged enum PopupMenuEntry", ""},
    {R"("a\"b")", R"(error: invalid type: string "a\"b", expected internally tagged enum PopupMenuEntry)", ""},

    // The kind: missing, unknown, of a wrong type, an index (only inside submenus).
    {"{}", "error: missing field `kind`", ""},
    {"[]", "error: missing field `kind`", ""},
    {R"({"id":"a","text":"t","enabled":true})", "error: missing field `kind`", ""},
    {R"({"kind":"Item","id":5})", "error: unknown variant `Item`, " + kKinds, ""},
    {R"(["menu item"])", "error: unknown variant `menu item`, " + kKinds, ""},
    {R"({"kind":1})", "error: invalid type: integer `1`, expected variant identifier", "sep"},
    {R"([2,"t",true,[]])", "error: invalid type: integer `2`, expected variant identifier", "sub(t,on)[]"},
    {R"({"kind":0,"id":"i","text":"t","enabled":true})",
     "error: invalid type: integer `0`, expected variant identifier", "item(i,t,on)"},
    {R"({"kind":4})", "error: invalid type: integer `4`, expected variant identifier",
     "error: invalid value: integer `4`, expected variant index 0 <= i < 4"},
    {R"([18446744073709551615])", "error: invalid type: integer `18446744073709551615`, expected variant identifier",
     "error: invalid value: integer `18446744073709551615`, expected variant index 0 <= i < 4"},
    {R"({"kind":-1})", "error: invalid type: integer `-1`, expected variant identifier", ""},
    {R"({"kind":1.0})", "error: invalid type: floating point `1.0`, expected variant identifier", ""},
    {R"([0.5])", "error: invalid type: floating point `0.5`, expected variant identifier", ""},
    {R"({"kind":null})", "error: invalid type: unit value, expected variant identifier", ""},
    {R"([false])", "error: invalid type: boolean `false`, expected variant identifier", ""},
    {R"({"kind":["item"]})", "error: invalid type: sequence, expected variant identifier", ""},
    {R"([{}])", "error: invalid type: map, expected variant identifier", ""},

    // Members in object form: name order, first missing in declared order.
    {R"({"kind":"item"})", "error: missing field `id`", ""},
    {R"({"kind":"item","id":"a","text":"t"})", "error: missing field `enabled`", ""},
    {R"({"kind":"item","id":5,"enabled":"yes","text":"t"})", R"(error: invalid type: string "yes", expected a boolean)",
     ""},
    {R"({"kind":"item","id":5,"text":"t","enabled":true})", "error: invalid type: integer `5`, expected a string", ""},
    {R"({"kind":"item","id":"a","text":"t","enabled":true,"checked":1})",
     "error: invalid type: integer `1`, expected a boolean", ""},
    {R"({"kind":"submenu","text":"t","enabled":true})", "error: missing field `items`", ""},
    {R"({"kind":"submenu","enabled":true})", "error: missing field `text`", ""},
    {R"({"kind":"submenu","text":"t","enabled":true,"items":{}})", "error: invalid type: map, expected a sequence", ""},
    {R"({"kind":"submenu","text":3,"items":[null]})",
     "error: invalid type: unit value, expected internally tagged enum PopupMenuEntry", ""},
    {R"({"kind":"predefined","text":"x"})", "error: missing field `item`", ""},
    {R"({"kind":"predefined","item":"Cut","text":false})", "error: invalid type: boolean `false`, expected a string",
     ""},

    // Members in array form: wrong types, too few, too many.
    {R"(["item",["a"],"t",true,null])", "error: invalid type: sequence, expected a string", ""},
    {R"(["item","a","t",null,null])", "error: invalid type: unit value, expected a boolean", ""},
    {R"(["submenu","t",true,"items"])", R"(error: invalid type: string "items", expected a sequence)", ""},
    {R"(["item","a","Open",true])",
     "error: invalid length 3, expected struct variant PopupMenuEntry::Item with 4 elements", ""},
    {R"(["submenu","t"])", "error: invalid length 1, expected struct variant PopupMenuEntry::Submenu with 3 elements",
     ""},
    {R"(["predefined"])", "error: invalid length 0, expected struct variant PopupMenuEntry::Predefined with 2 elements",
     ""},
    {R"(["separator",1])", "error: invalid length 1, expected 0 elements in sequence", ""},
    {R"(["item","a","b",true,null,5,6])", "error: invalid length 6, expected 4 elements in sequence", ""},
    {R"(["predefined","Cut",null,null])", "error: invalid length 3, expected 2 elements in sequence", ""},
};

TEST(PopupDecode, EveryEntryCaseAtTheTopAndDeepInsideSubmenus) {
    for (const auto& c : kEntryCases) {
        const Json entry = Json::parse(c.entry);
        // Wraps the entry in a one-element `items` list, the top level of the description.
        std::string top = decode(Json::array({entry}));
        // A success such as "[sep]" becomes "sep" so it matches the row. Error text has no
        // brackets to strip.
        if (!top.starts_with("error: ")) top = top.substr(1, top.size() - 2);  // the one entry of the list
        EXPECT_EQ(top, c.top) << "top level: " << c.entry;
        // An empty `nested` means the entry must decode the same way in both positions.
        EXPECT_EQ(decode_deep(entry), c.nested.empty() ? c.top : c.nested) << "nested: " << c.entry;
    }
}

TEST(PopupDecode, ItemsMustBeASequence) {
    // `items` must be a sequence; each other JSON type is refused with its own type named.
    EXPECT_EQ(decode(Json::object()), "error: invalid type: map, expected a sequence");
    EXPECT_EQ(decode(nullptr), "error: invalid type: unit value, expected a sequence");
    EXPECT_EQ(decode("x"), R"(error: invalid type: string "x", expected a sequence)");
    // An empty list is valid and decodes to no entries.
    EXPECT_EQ(decode(Json::array()), "[]");
}

TEST(PopupDecode, FirstFaultOfTheListWins) {
    // The fault in the second entry is met before the one in the third.
    const Json items = Json::parse(R"([["separator"], {"kind":"Nope"}, 5])");
    // The `5` in third place would give an invalid-type refusal, but decoding stops at the second
    // entry's fault.
    EXPECT_EQ(decode(items), "error: unknown variant `Nope`, " + kKinds);
    // A submenu's items come before its text in name order.
    const Json sub = Json::parse(R"([{"kind":"submenu","text":1,"enabled":true,"items":[[]]}])");
    // The text 1 is also wrong, yet the inner `[]` is reported with a missing `kind`, which shows
    // that `items` is decoded first.
    EXPECT_EQ(decode(sub), "error: missing field `kind`");
}

TEST(PopupDecode, SubmenuNestingIsBounded) {
    // Builds `depth` array-form submenus around a single separator, moving each level into the
    // next. For example, depth 2 gives
    // [["submenu","s",true,[["submenu","s",true,[["separator"]]]]]], and depth 0 is just
    // [["separator"]].
    auto nested = [](std::size_t depth) {
        Json items = Json::array({Json::array({"separator"})});
        for (std::size_t i = 0; i < depth; ++i) {
            Json submenu = Json::array({"submenu", "s", true});
            submenu.push_back(std::move(items));
            items = Json::array();
            items.push_back(std::move(submenu));
        }
        return items;
    };
    // Exactly kMaxSubmenuDepth levels must decode.
    auto ok = decode_popup_entries(nested(kMaxSubmenuDepth));
    EXPECT_TRUE(ok.ok()) << ok.error();
    // One level more is refused, and the expected message ties kMaxSubmenuDepth to 128.
    EXPECT_EQ(decode(nested(kMaxSubmenuDepth + 1)), "error: submenus nested deeper than 128 levels");
    // Far deeper input is refused just the same, without exhausting the stack.
    EXPECT_EQ(decode(nested(20000)), "error: submenus nested deeper than 128 levels");
}

}  // namespace
}  // namespace ovelo::shell::popup
