// The bench's reference program: the least a WebKitGTK program needs to do the shell's
// start-up job. It spawns Node with the server script, creates its web view while Node
// boots, probes the server's identity every 25 ms, then loads the page into the hidden
// window and shows the window when the load has finished. Pages can call the script
// message handler "minimal", which answers every message with a fixed 64-character text
// (the floor an IPC call of the shell is measured against).
//
//     minimal-webkit NODE SCRIPT
//
// The server gets PORT, HOSTNAME, OVELO_DESKTOP_INSTANCE_ID and OVELO_WEB_PARENT_PID on
// top of this program's environment. SIGTERM or SIGINT stops the server and the program.
#define _GNU_SOURCE  // strcasestr
#include <arpa/inet.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

// The process environment, copied into the server's environment by spawn_server.
extern char** environ;

// The fixed reply to every "minimal" message: 64 characters, the same length as the instance id.
static const char kAnswer[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// State that main and the GLib callbacks share; instance_id holds 64 hex digits plus the
// terminating NUL.
static struct {
    pid_t server;
    int port;
    char instance_id[65];
    GtkWidget* window;
    WebKitWebView* view;
    gboolean shown;
} app;

// Binds to loopback port 0, since the initializer leaves sin_port zero, so the kernel picks a free
// port; getsockname reads which one it was. The socket is closed so the server can bind that port
// itself.
static int free_port(void) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, (struct sockaddr*)&addr, sizeof addr) != 0 ||
        getsockname(fd, (struct sockaddr*)&addr, &len) != 0) {
        perror("minimal-webkit: no free port");
        exit(1);
    }
    close(fd);
    return ntohs(addr.sin_port);
}

static void make_instance_id(void) {
    unsigned char bytes[32];
    if (getrandom(bytes, sizeof bytes, 0) != (ssize_t)sizeof bytes) {
        perror("minimal-webkit: getrandom");
        exit(1);
    }
    // Each byte becomes two hex digits at offset 2*i; the size 3 leaves room for the NUL, so byte
    // 31 writes digits at 62 and 63 and the NUL at 64.
    for (size_t i = 0; i < sizeof bytes; ++i) snprintf(app.instance_id + 2 * i, 3, "%02x", bytes[i]);
}

static void spawn_server(const char* node, const char* script) {
    size_t n = 0;
    while (environ[n]) ++n;
    // n inherited entries, the four added variables and a NULL terminator, which calloc already
    // zeroed. The inherited entries are the same pointers as in environ.
    char** env = calloc(n + 5, sizeof *env);
    memcpy(env, environ, n * sizeof *env);
    env[n++] = g_strdup_printf("PORT=%d", app.port);
    env[n++] = g_strdup("HOSTNAME=127.0.0.1");
    env[n++] = g_strdup_printf("OVELO_DESKTOP_INSTANCE_ID=%s", app.instance_id);
    env[n++] = g_strdup_printf("OVELO_WEB_PARENT_PID=%d", (int)getpid());

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The server's stdin, stdout and stderr go to /dev/null so its output never mixes with this
    // program's.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char* argv[] = {(char*)node, (char*)script, NULL};
    // posix_spawn uses `node` as a path, with no PATH search.
    if (posix_spawn(&app.server, node, &actions, NULL, argv, env) != 0) {
        perror("minimal-webkit: cannot start the server");
        exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
}

// One identity probe: true when the server answers 204 with this launch's instance id.
static gboolean probe_once(void) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return FALSE;
    struct sockaddr_in addr = {
        .sin_family = AF_INET, .sin_port = htons(app.port), .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    // Caps each read at one second, so a server that accepts but never answers blocks the GTK main
    // loop for at most a second per read.
    struct timeval limit = {.tv_sec = 1};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    gboolean ok = FALSE;
    if (connect(fd, (struct sockaddr*)&addr, sizeof addr) == 0) {
        char request[160];
        int len =
            snprintf(request, sizeof request,
                     "GET /api/desktop/identity HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n", app.port);
        char answer[1024];
        size_t got = 0;
        if (write(fd, request, (size_t)len) == len) {
            ssize_t r;
            // Reads until the server closes (Connection: close), a read fails or times out, or the
            // buffer is full, keeping one byte free for the NUL.
            while (got < sizeof answer - 1 && (r = read(fd, answer + got, sizeof answer - 1 - got)) > 0)
                got += (size_t)r;
        }
        answer[got] = '\0';
        char expected[128];
        snprintf(expected, sizeof expected, "x-ovelo-desktop-instance: %s\r\n", app.instance_id);
        // The status line must match exactly. strcasestr ignores case in both the header name and
        // the hex id. The trailing CRLF in `expected` means a header value that only starts with
        // this id does not match.
        ok = strncmp(answer, "HTTP/1.1 204 ", 13) == 0 && strcasestr(answer, expected) != NULL;
    }
    close(fd);
    return ok;
}

// Serves as the first direct probe and as the timeout callback: CONTINUE keeps polling, REMOVE
// stops it once the page load has started.
static gboolean on_probe(gpointer unused) {
    (void)unused;
    if (!probe_once()) return G_SOURCE_CONTINUE;
    char* url = g_strdup_printf("http://127.0.0.1:%d/", app.port);
    webkit_web_view_load_uri(app.view, url);
    g_free(url);
    return G_SOURCE_REMOVE;
}

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer unused) {
    (void)view, (void)unused;
    // A reload or navigation finishes again later; `shown` makes the window appear only once.
    if (event != WEBKIT_LOAD_FINISHED || app.shown) return;
    app.shown = TRUE;
    gtk_widget_show(app.window);
}

static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer unused) {
    (void)manager, (void)unused;
    JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), kAnswer);
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    // TRUE tells WebKit this handler has answered the message through `reply`.
    return TRUE;
}

static gboolean on_stop(gpointer unused) {
    (void)unused;
    // gtk_main returns and main stops the server; REMOVE drops this signal source.
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s NODE SCRIPT\n", argv[0]);
        return 2;
    }
    // Port and id must exist before the spawn, because the server's environment carries both.
    // Spawning before gtk_init lets Node boot while GTK and WebKit start.
    app.port = free_port();
    make_instance_id();
    spawn_server(argv[1], argv[2]);
    if (!gtk_init_check(&argc, &argv)) {
        // The server is already running, so it is stopped before exiting.
        kill(app.server, SIGTERM);
        fprintf(stderr, "minimal-webkit: no display\n");
        return 1;
    }

    const char* data_home = g_get_user_data_dir();
    char* data = g_build_filename(data_home, "minimal-webkit", NULL);
    char* cache = g_build_filename(data, "Cache", NULL);
    WebKitWebsiteDataManager* manager =
        webkit_website_data_manager_new("base-data-directory", data, "base-cache-directory", cache, NULL);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "minimal", NULL);
    g_signal_connect(content, "script-message-with-reply-received::minimal", G_CALLBACK(on_message), NULL);

    app.view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, NULL));
    g_signal_connect(app.view, "load-changed", G_CALLBACK(on_load_changed), NULL);
    app.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(app.window), 1440, 900);
    gtk_container_add(GTK_CONTAINER(app.window), GTK_WIDGET(app.view));
    // Only the view is shown; the window stays hidden until on_load_changed sees the first
    // finished load.
    gtk_widget_show(GTK_WIDGET(app.view));
    g_signal_connect(app.window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

    // Probes once at once; G_SOURCE_CONTINUE is TRUE, so a server not yet answering starts polling
    // every 25 ms.
    if (on_probe(NULL)) g_timeout_add(25, on_probe, NULL);
    g_unix_signal_add(SIGTERM, on_stop, NULL);
    g_unix_signal_add(SIGINT, on_stop, NULL);
    gtk_main();

    kill(app.server, SIGTERM);
    // Reaps the server, so the program ends only after it has exited.
    waitpid(app.server, NULL, 0);
    g_free(cache);
    g_free(data);
    return 0;
}
