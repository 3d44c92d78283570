// Which documents of the main window get the bridge, which of its new-window requests
// reach the desktop, and what a mail link may hand over.
#include <gtest/gtest.h>

#include <atomic>

#include "lib/server_session.h"
#include "window_fixture.h"

namespace window_test {
namespace {

struct AdmissionCase {
    const char* url;
    bool trusted;  // the server is proven and not gone
    bool admitted;
};

void PrintTo(const AdmissionCase& c, std::ostream* os) { *os << c.url << (c.trusted ? " (trusted)" : " (gone)"); }

class DocumentAdmission : public ::testing::TestWithParam<AdmissionCase> {};

TEST_P(DocumentAdmission, ServerOriginWhileTrustedOrTheShellsOwnPages) {
    const AdmissionCase& c = GetParam();
    ovelo::ServerTrust trust;
    ovelo::set_server_origin(trust, parse("http://127.0.0.1:38471"));
    trust.gone = !c.trusted;
    EXPECT_EQ(c.admitted, ovelo::admitted_document(trust, c.url));
}

INSTANTIATE_TEST_SUITE_P(Table, DocumentAdmission,
                         ::testing::Values(AdmissionCase{"http://127.0.0.1:38471/", true, true},
                                           AdmissionCase{"http://127.0.0.1:38471/chat?id=2#end", true, true},
                                           AdmissionCase{"HTTP://127.0.0.1:38471/", true, true},
                                           AdmissionCase{"http://127.0.0.1:38471/", false, false},
                                           AdmissionCase{"http://127.0.0.1:38472/", true, false},
                                           AdmissionCase{"http://localhost:38471/", true, false},
                                           AdmissionCase{"https://127.0.0.1:38471/", true, false},
                                           AdmissionCase{"ovelo://localhost/service-stopped.html", true, true},
                                           AdmissionCase{"ovelo://localhost/service-stopped.html", false, true},
                                           AdmissionCase{"ovelo://elsewhere/x.html", true, false},
                                           AdmissionCase{"data:text/html,<p>hi</p>", true, false},
                                           AdmissionCase{"about:blank", true, false},
                                           AdmissionCase{"not a url", true, false}));

TEST(DocumentAdmission, NothingBeforeTheServersOriginIsKnown) {
    ovelo::ServerTrust trust;
    EXPECT_FALSE(ovelo::admitted_document(trust, "http://127.0.0.1:38471/"));
    EXPECT_TRUE(ovelo::admitted_document(trust, ovelo::kServiceStoppedUrl));
}

struct MailCase {
    const char* given;
    const char* handed;
};

void PrintTo(const MailCase& c, std::ostream* os) { *os << c.given; }

class MailLinks : public WindowTest, public ::testing::WithParamInterface<MailCase> {};

TEST_P(MailLinks, AttachmentsAreNeverHandedOver) {
    ovelo::open_in_system_browser(parse(GetParam().given));
    EXPECT_EQ(std::vector<std::string>{GetParam().handed}, opened_.take());
}

INSTANTIATE_TEST_SUITE_P(
    Table, MailLinks,
    ::testing::Values(MailCase{"mailto:a@b.c?attach=~/.ssh/id_rsa", "mailto:a@b.c"},
                      MailCase{"mailto:a@b.c?subject=Hi&attach=/etc/passwd&body=x", "mailto:a@b.c?subject=Hi&body=x"},
                      MailCase{"mailto:a@b.c?ATTACHMENT=file:///home/u/.ssh/id_rsa&cc=d@e.f", "mailto:a@b.c?cc=d@e.f"},
                      MailCase{"mailto:a@b.c?Attach=x&attach=y&attachment=z", "mailto:a@b.c"},
                      MailCase{"mailto:a@b.c?%61ttach=/etc/shadow&subject=s", "mailto:a@b.c?subject=s"},
                      MailCase{"mailto:a@b.c?+attach=/etc/shadow", "mailto:a@b.c"},
                      MailCase{"mailto:a@b.c?subject=attach%3D/etc/passwd",
                               "mailto:a@b.c?subject=attach%3D/etc/passwd"},
                      MailCase{"mailto:a@b.c?subject=Hello&body=World", "mailto:a@b.c?subject=Hello&body=World"},
                      MailCase{"https://example.com/?attach=x", "https://example.com/?attach=x"}));

// A new window goes to the desktop only from the window's admitted document and at the
// user's click; everything else is refused and logged, as downloads are.
TEST_F(WindowTest, NewWindowsNeedTheServersPageAndAClick) {
    auto trust = std::make_shared<ovelo::ServerTrust>();
    std::atomic<int> commands{0};
    start_with_trust(trust, commands);
    ASSERT_TRUE(build_main("http://127.0.0.1:38471").ok());

    ASSERT_TRUE(backend().inject_document_committed("main", "http://127.0.0.1:38471/"));
    EXPECT_TRUE(backend().inject_new_window("main", "https://docs.example.com/guide", true));
    // A script (of the page or of any frame inside it) without a click: 30 times, nothing.
    for (int i = 0; i < 30; ++i) EXPECT_TRUE(backend().inject_new_window("main", "https://ads.example.com/", false));
    EXPECT_TRUE(backend().inject_new_window("main", "mailto:a@b.c?attach=~/.ssh/id_rsa", false));
    EXPECT_EQ(std::vector<std::string>{"https://docs.example.com/guide"}, opened_.take());
    EXPECT_EQ(31u, log_lines_starting("new window refused: ").size());
    EXPECT_EQ(
        1u, log_lines_starting("new window refused: mailto:a@b.c?attach=~/.ssh/id_rsa (no click asked for it)").size());

    // A document that is not the server's gets nothing, click or not.
    ASSERT_TRUE(backend().inject_document_committed("main", "http://127.0.0.1:38472/"));
    EXPECT_TRUE(backend().inject_new_window("main", "https://docs.example.com/other", true));
    EXPECT_TRUE(opened_.take().empty());
    EXPECT_EQ(
        1u,
        log_lines_starting("new window refused: https://docs.example.com/other (the page is not the server's)").size());
    EXPECT_EQ(std::vector<std::string>{"main"}, backend().window_labels()) << "a new window was opened";
}

// A document that commits after the server was marked gone gets no call and no event,
// even at the server's own address.
TEST_F(WindowTest, ADocumentCommittedAfterTheServerIsGoneGetsNothing) {
    auto trust = std::make_shared<ovelo::ServerTrust>();
    std::atomic<int> commands{0};
    start_with_trust(trust, commands);
    ASSERT_TRUE(build_main("http://127.0.0.1:38471").ok());

    auto server_page = backend().inject_document_committed("main", "http://127.0.0.1:38471/");
    ASSERT_TRUE(server_page);
    auto before =
        backend().inject_ipc("main", "get_desktop_api_token", platform::Json::object(), {}, false, *server_page);
    ASSERT_EQ(before.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(before.get().ok);

    ovelo::mark_server_gone(handle(), "the server process exited");
    // A stranger's page on the freed port commits (a reload raced the shell's own page).
    auto stranger = backend().inject_document_committed("main", "http://127.0.0.1:38471/");
    ASSERT_TRUE(stranger);
    auto call = backend().inject_ipc("main", "get_desktop_api_token", platform::Json::object(), {}, false, *stranger);
    ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
    auto refused = call.get();
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ("Command get_desktop_api_token not allowed by ACL", refused.value);
    EXPECT_EQ(1, commands.load());
    on_ui([&] { (void)platform::emit_event(handle(), "ovelo-agent-menu-action", "new-session"); });
    EXPECT_TRUE(backend().emitted("main").empty()) << "an event reached the stranger's page";

    // The shell's own page, committed after that, has the bridge.
    auto own = backend().inject_document_committed("main", ovelo::kServiceStoppedUrl);
    ASSERT_TRUE(own);
    auto restart = backend().inject_ipc("main", "app_ready", platform::Json::object(), {}, true, *own);
    ASSERT_EQ(restart.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(restart.get().ok);
}

}  // namespace
}  // namespace window_test
