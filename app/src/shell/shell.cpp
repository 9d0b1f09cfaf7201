#include "shell/shell.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "shell/assets.hpp"
#include "shell/command_gate.hpp"
#include "shell/gtk_dialogs.hpp"
#include "shell/page_bridge.hpp"
#include "state.hpp"
#include "util/file_io.hpp"
#include "util/log.hpp"

namespace sorvane::shell {

namespace {

// Test-only: a script file injected into the page, with a message channel of its own. Set only by
// the shell's own tests; a normal run has neither.
constexpr const char* kTestScriptEnv = "SORVANE_TEST_SCRIPT";
constexpr const char* kTestHandler = "sorvaneTest";

bool navigation_allowed(std::string_view uri) {
  return is_app_uri(uri) || uri == "about:blank" || uri == "about:srcdoc";
}

// Without a session bus (a bare X server, a virtual display) each setting a GTK dialog keeps
// would try to reach one and say on the console that it cannot: there they are kept in memory,
// as they are lost with the session anyway. A desktop session has its bus and keeps them.
void keep_settings_in_memory_without_a_bus() {
  if (g_getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr || g_getenv("GSETTINGS_BACKEND") != nullptr)
    return;
  if (const char* runtime = g_getenv("XDG_RUNTIME_DIR")) {
    const std::string bus = std::string(runtime) + "/bus";
    if (g_file_test(bus.c_str(), G_FILE_TEST_EXISTS)) return;
  }
  g_setenv("GSETTINGS_BACKEND", "memory", FALSE);
}

}  // namespace

class PageEventSink final : public EventSink {
 public:
  PageEventSink(MainQueue& queue,
                std::function<void(const std::string&, const std::string&)> deliver)
      : queue_(queue), deliver_(std::move(deliver)) {}
  void emit(std::string_view event, std::string payload_json) override {
    queue_.post([this, e = std::string(event), p = std::move(payload_json)] { deliver_(e, p); });
  }

 private:
  MainQueue& queue_;
  std::function<void(const std::string&, const std::string&)> deliver_;
};

struct Shell::Impl {
  explicit Impl(Shell& s)
      : owner(s),
        sink(s.queue_, [this](const std::string& e, const std::string& p) { deliver(e, p); }),
        dialogs(s.queue_) {}

  Shell& owner;
  AudioState* state = nullptr;
  CommandHandler handler;
  std::unique_ptr<CommandGate> gate;
  PageEventSink sink;
  GtkDialogs dialogs;
  const AppContext* ctx = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* web_context = nullptr;
  WebKitUserContentManager* content = nullptr;
  bool page_open = false;
  // Counts the documents the view has shown: a large reply goes only to the document that asked.
  std::uint64_t page_generation = 0;
  int exit_code = 0;

  void deliver(const std::string& event, const std::string& payload) {
    if (!page_open || view == nullptr) return;
    const std::string script = event_script(event, payload);
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // A large reply's pieces, one call at a time: the next starts once the last one's call has
  // completed in the page, so pieces never pile up in the web process. Stops when the document
  // has changed.
  struct PieceSender {
    Impl* self;
    std::uint64_t generation;
    ReplyPieces pieces;
    std::size_t next = 0;
  };
  static void send_pieces(Impl* self, std::uint64_t generation, ReplyPieces pieces) {
    send_next_piece(new PieceSender{self, generation, std::move(pieces)});
  }
  static void send_next_piece(PieceSender* p) {
    Impl* self = p->self;
    if (p->next >= p->pieces.pieces.size() || !self->page_open || self->view == nullptr ||
        self->page_generation != p->generation) {
      delete p;
      return;
    }
    const bool last = p->next + 1 == p->pieces.pieces.size();
    // The piece goes as the call's argument, its bytes handed over as they are (whole UTF-8
    // characters, no NUL: the writer escapes every control character), never as script source:
    // evaluated source stays in the web process far longer than a string does. Our own reference
    // to the arguments is dropped once the call has taken its own.
    auto* text = new std::string(std::move(p->pieces.pieces[p->next++]));
    GVariant* piece = g_variant_new_from_data(
        G_VARIANT_TYPE_STRING, text->c_str(), text->size() + 1, TRUE,
        [](gpointer t) { delete static_cast<std::string*>(t); }, text);
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "text", piece);
    GVariant* dict = g_variant_ref_sink(g_variant_builder_end(&args));
    const std::string body = piece_call(p->pieces.id, last);
    webkit_web_view_call_async_javascript_function(self->view, body.c_str(),
                                                   static_cast<gssize>(body.size()), dict, nullptr,
                                                   nullptr, nullptr, &Impl::on_piece_evaluated, p);
    g_variant_unref(dict);
  }
  static void on_piece_evaluated(GObject* view, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view),
                                                                        result, &error);
    if (v) g_object_unref(v);
    auto* p = static_cast<PieceSender*>(data);
    if (error) {
      g_error_free(error);
      delete p;  // the page has gone or refused it: nothing more would reach the call
      return;
    }
    send_next_piece(p);
  }

  void build(const AppContext& c);
  void install_test_hook();
  void close();

  static void on_scheme(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    if (event == WEBKIT_LOAD_COMMITTED) ++static_cast<Impl*>(self)->page_generation;
  }
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;  // no second window, ever
  }
  static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer);
  static gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self);
  static void on_test_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                              gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer self);
  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer self) {
    // The driver's browsing context is the app's one window: no second view is ever made.
    return static_cast<Impl*>(self)->view;
  }
};

void Shell::Impl::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                        gpointer user) {
  auto* self = static_cast<Impl*>(user);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(self->ctx->config.product_name).c_str());
  webkit_application_info_set_version(info, 0, 1, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), self);
  log_line("[shell] automation session started");
}

void Shell::Impl::on_scheme(WebKitURISchemeRequest* request, gpointer user) {
  auto* self = static_cast<Impl*>(user);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!is_app_uri(uri ? uri : "") && std::string_view(uri ? uri : "") != kAppOrigin) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  const EmbeddedAsset* asset = resolve_asset(*self->ctx->assets, path ? path : "");
  std::vector<unsigned char> bytes;
  try {
    if (asset == nullptr) throw std::runtime_error("no page in the asset table");
    bytes = decode_asset(*asset);
  } catch (const std::exception& e) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, e.what());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  const gsize size = bytes.size();
  auto* heap = new std::vector<unsigned char>(std::move(bytes));
  GBytes* data = g_bytes_new_with_free_func(
      heap->data(), size, [](gpointer p) { delete static_cast<std::vector<unsigned char>*>(p); },
      heap);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  const std::string type(content_type_for(asset->path));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", type.c_str());
  soup_message_headers_replace(headers, "Content-Length", std::to_string(size).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(data);
}

gboolean Shell::Impl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                       WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (navigation_allowed(uri ? uri : "")) {
        webkit_policy_decision_use(decision);
      } else {
        log_line(fmt::format("[shell] navigation refused: {}", uri ? uri : ""));
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    default:
      return FALSE;
  }
}

gboolean Shell::Impl::on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  // Talkback needs the microphone (and the list of audio devices); nothing else is granted.
  bool allow = false;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    allow = webkit_user_media_permission_is_for_audio_device(media) &&
            !webkit_user_media_permission_is_for_video_device(media) &&
            !webkit_user_media_permission_is_for_display_device(media);
  } else if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) {
    allow = true;
  }
  if (allow) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

gboolean Shell::Impl::on_bridge_message(WebKitUserContentManager*, JSCValue* value,
                                        WebKitScriptMessageReply* reply, gpointer user) {
  auto* self = static_cast<Impl*>(user);
  // The answer is made in the JavaScript context the message arrived in: a value must not outlive
  // its context, and the reply may keep it until it is serialised back to the page.
  JSCContext* js = jsc_value_get_context(value);
  g_object_ref(js);
  // The call's id, once its message has been read.
  auto id = std::make_shared<nlohmann::json>();
  // The answer's text, made where the reply is made (for a large one that is the ordered worker,
  // so its copies of tens of MB stay off the main thread). A large envelope (a session's peaks)
  // goes to the page in pieces, the way events do: as a string in this context it would cost most
  // of a second to hand over and stay here until this context's collector runs.
  struct Answer {
    std::string text;
    ReplyPieces pieces;
  };
  auto prepare = [id](Reply r) {
    Answer a{reply_envelope(std::move(r)), {}};
    if (a.text.size() > kPieceReplyAbove) {
      if (auto pieces = reply_pieces(*id, a.text)) {
        a.pieces = std::move(*pieces);
        a.text = reply_marker();
      }
    }
    return a;
  };
  // Pieces reach whatever document the view shows when they are evaluated; one loaded since the
  // call (a reload, the sign-in page) numbers its own calls from 1 again and must not get them.
  const std::uint64_t generation = self->page_generation;
  auto answer = [self, reply, js, generation](Answer a) {
    if (!a.pieces.pieces.empty()) send_pieces(self, generation, std::move(a.pieces));
    // Handed over with its length: made from a C string, the JavaScript string costs a walk for
    // the length and a slower conversion.
    auto* text = new std::string(std::move(a.text));
    GBytes* bytes = g_bytes_new_with_free_func(
        text->data(), text->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, text);
    JSCValue* v = jsc_value_new_string_from_bytes(js, bytes);
    g_bytes_unref(bytes);
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  };
  const char* uri = self->view ? webkit_web_view_get_uri(self->view) : nullptr;
  std::optional<BridgeCall> call;
  std::string refusal = "bridge message refused";
  if (self->page_open && is_app_uri(uri ? uri : "") && jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    const BridgeMessage message = read_bridge_message(text ? text : "");
    g_free(text);
    call = bridge_call_of(message, &refusal);
    if (call && message.value.is_object()) *id = message.value.value("id", nlohmann::json());
  }
  if (!call) {
    answer(prepare({false, refusal}));
    g_object_unref(js);
    return TRUE;
  }
  webkit_script_message_reply_ref(reply);
  MainQueue* queue = &self->owner.queue_;
  // WebKit objects belong to the main thread. The last reference normally goes there with the
  // answer; one dropped elsewhere (only when the queue is closed at exit) is left alone.
  auto held =
      std::shared_ptr<WebKitScriptMessageReply>(reply, [queue, js](WebKitScriptMessageReply* r) {
        if (queue->on_main_thread()) {
          webkit_script_message_reply_unref(r);
          g_object_unref(js);
        }
      });
  Responder respond = [held, queue, prepare, answer](Reply r) mutable {
    Answer a = prepare(std::move(r));
    if (queue->on_main_thread()) {
      answer(std::move(a));
    } else {
      queue->post([held, answer, a = std::move(a)]() mutable { answer(std::move(a)); });
    }
  };
  self->gate->submit(std::move(call->cmd), std::move(call->args_json), std::move(respond));
  return TRUE;
}

void Shell::Impl::on_test_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                  gpointer user) {
  auto* self = static_cast<Impl*>(user);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  gchar* text = jsc_value_to_json(value, 0);
  const nlohmann::ordered_json m =
      nlohmann::ordered_json::parse(text ? text : "null", nullptr, false);
  g_free(text);
  if (!m.is_object()) return;
  if (auto it = m.find("log"); it != m.end()) {
    const std::string line = it->is_string() ? it->get<std::string>() : it->dump();
    std::printf("[test] %s\n", line.c_str());
    std::fflush(stdout);
  }
  if (auto it = m.find("emit"); it != m.end() && it->is_string()) {
    const auto payload = m.find("payload");
    // The payload comes as JSON text, so it reaches the page exactly as a native event would.
    self->sink.emit(it->get<std::string>(), payload != m.end() && payload->is_string()
                                                ? payload->get<std::string>()
                                                : "null");
  }
  if (auto it = m.find("quit"); it != m.end() && it->is_number_integer()) {
    self->exit_code = it->get<int>();
    if (self->window) gtk_widget_destroy(self->window);
  }
}

void Shell::Impl::on_destroy(GtkWidget*, gpointer user) {
  auto* self = static_cast<Impl*>(user);
  self->window = nullptr;
  self->view = nullptr;
  self->dialogs.cancel_all();
  gtk_main_quit();
}

void Shell::Impl::install_test_hook() {
  const char* path = std::getenv(kTestScriptEnv);
  if (path == nullptr || *path == '\0') return;
  std::string source;
  if (read_whole_file(path, source) != 0)
    throw std::runtime_error(std::string("read test script ") + path);
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(content, "script-message-received::sorvaneTest", G_CALLBACK(on_test_message),
                   this);
  webkit_user_content_manager_register_script_message_handler(content, kTestHandler);
}

void Shell::Impl::build(const AppContext& c) {
  ctx = &c;
  g_set_prgname(std::string(c.config.identifier).c_str());
  g_set_application_name(std::string(c.config.product_name).c_str());
  keep_settings_in_memory_without_a_bus();
  if (!gtk_init_check(nullptr, nullptr)) {
    throw std::runtime_error("cannot open the display (is DISPLAY set?)");
  }

  GdkPixbuf* icon =
      gdk_pixbuf_new_from_data(c.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, c.icon_size,
                               c.icon_size, c.icon_size * 4, nullptr, nullptr);
  GdkPixbuf* owned = gdk_pixbuf_copy(icon);
  gtk_window_set_default_icon(owned);
  g_object_unref(owned);
  g_object_unref(icon);

  WebKitWebsiteDataManager* data =
      webkit_website_data_manager_new("base-data-directory", c.webview_data_dir.c_str(),
                                      "base-cache-directory", c.webview_cache_dir.c_str(), nullptr);
  web_context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(web_context, "sorvane", on_scheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "sorvane");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "sorvane");
  if (owner.automation_) {
    webkit_web_context_set_automation_allowed(web_context, TRUE);
    g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  content = webkit_user_content_manager_new();
  const std::string page_src(page_world_script());
  const std::string bridge_src(bridge_world_script());
  WebKitUserScript* page_script =
      webkit_user_script_new(page_src.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  WebKitUserScript* bridge_script = webkit_user_script_new_for_world(
      bridge_src.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, page_script);
  webkit_user_content_manager_add_script(content, bridge_script);
  webkit_user_script_unref(page_script);
  webkit_user_script_unref(bridge_script);
  g_signal_connect(content, "script-message-with-reply-received::sorvane",
                   G_CALLBACK(on_bridge_message), this);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          content, kBridgeHandler, kBridgeWorld)) {
    throw std::runtime_error("register the page bridge");
  }
  install_test_hook();

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_media_stream(settings, TRUE);  // talkback
  webkit_settings_set_enable_webrtc(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // The page is flat 2D (canvases and a playhead moved by a transform). With accelerated
  // compositing WebKitGTK recomposites the whole view through OpenGL on every playhead step,
  // which on machines rendering GL in software (no GPU, remote desktops, virtual machines) costs
  // several cores while playing; painting the changed region directly costs a fraction of one.
  // (The Windows build uses another web view, which decides this on its own.)
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                      "user-content-manager", content, "settings", settings,
                                      "is-controlled-by-automation", owner.automation_, nullptr));
  g_object_unref(settings);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission), this);

  const WindowConfig& w = c.config.window;
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(window, std::string(w.label).c_str());
  gtk_window_set_role(GTK_WINDOW(window), std::string(w.label).c_str());
  gtk_window_set_title(GTK_WINDOW(window), std::string(w.title).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), w.width, w.height);
  gtk_window_set_resizable(GTK_WINDOW(window), w.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), w.decorations);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);

  page_open = true;
  webkit_web_view_load_uri(view, std::string(w.url).c_str());
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
}

void Shell::Impl::close() {
  page_open = false;
  dialogs.cancel_all();
  if (window) {
    GtkWidget* w = window;
    window = nullptr;
    view = nullptr;
    gtk_widget_destroy(w);
  }
  if (content) {
    g_object_unref(content);
    content = nullptr;
  }
  if (web_context) {
    g_object_unref(web_context);
    web_context = nullptr;
  }
}

Shell::Shell() : impl_(std::make_unique<Impl>(*this)) {}

Shell::~Shell() = default;

void Shell::manage(AudioState& state) {
  if (impl_->state != nullptr) {
    throw std::logic_error("the managed state is already registered");
  }
  impl_->state = &state;
}

AudioState& Shell::state() const {
  if (impl_->state == nullptr) throw std::logic_error("no managed state registered");
  return *impl_->state;
}

void Shell::set_command_handler(CommandHandler handler) {
  impl_->handler = std::move(handler);
  impl_->gate = std::make_unique<CommandGate>(impl_->handler);
}

EventSink& Shell::events() {
  return impl_->sink;
}

Dialogs& Shell::dialogs() {
  return impl_->dialogs;
}

int Shell::run(const AppContext& context) {
  if (!impl_->gate) {
    throw std::logic_error("no command handler registered");
  }
  impl_->build(context);
  gtk_main();
  return impl_->exit_code;
}

void Shell::close_page() {
  impl_->close();
  queue_.close();
}

}  // namespace sorvane::shell
