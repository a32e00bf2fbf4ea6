// The GTK backend object: GTK start-up, the GLib main loop and the wake-ups of the framework's
// main queue, the embedded scheme, download decisions, exit signals and restart.
#include <dirent.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "base/crypto.h"
#include "base/files.h"
#include "base/url.h"
#include "platform/webview/gtk/internal.h"
#include "platform/webview/gtk/web_data.h"
#include "platform/webview/origin.h"

namespace platform::webview::gtk {
namespace {

struct Posted {
  std::shared_ptr<std::atomic<bool>> alive;
  std::function<void()> task;
};

gboolean run_posted(gpointer data) {
  auto* posted = static_cast<Posted*>(data);
  if (posted->alive->load()) posted->task();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<Posted*>(data); }

void free_body(gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }

std::string current_directory() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

// Marks every descriptor above the standard three close-on-exec, so a restarted program
// inherits none of them (libraries do not all ask for it themselves).
void close_on_exec_everything() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  const int own = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd <= 2 || fd == own) continue;
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(dir);
}

// The path this program was started from, without the kernel's " (deleted)" mark.
std::string program_path() {
  // Inside an AppImage the executable lies in the image's mount, which still serves the old
  // version: the image itself is the program to start again.
  if (auto image = base::running_appimage()) return image->string();
  std::error_code ec;
  std::string path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) return "/proc/self/exe";
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

// The sizes, largest first, in which an icon larger than the first is handed to GTK.
constexpr int kWindowIconSizes[] = {256, 128, 64, 48, 32, 16};
// How long the end after a Ctrl+C waits for the bus proxies that had it too to end (they end at
// once; one that was not signalled removes its own socket when it ends after this process).
constexpr auto kProxiesEndBound = std::chrono::seconds(2);

// The window icons for `icon`, new pixbufs: the icon itself when no side is larger than 256 px,
// else its scaled copies in kWindowIconSizes (the larger side that size).
GList* window_icon_sizes(const Icon& icon) {
  const int width = static_cast<int>(icon.width);
  const int height = static_cast<int>(icon.height);
  const int side = std::max(width, height);
  if (side <= kWindowIconSizes[0]) {
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4);
    g_bytes_unref(bytes);
    return g_list_append(nullptr, pixbuf);
  }
  // Read in place: only the scaled copies are kept.
  GBytes* bytes = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* full =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4);
  g_bytes_unref(bytes);
  GList* list = nullptr;
  GdkPixbuf* larger = full;
  for (const int size : kWindowIconSizes) {
    // Each size from the one above it: the full image is read once.
    const int w = std::max(1, width * size / side);
    const int h = std::max(1, height * size / side);
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(larger, w, h, GDK_INTERP_BILINEAR);
    if (scaled == nullptr) break;
    list = g_list_append(list, scaled);
    larger = scaled;
  }
  g_object_unref(full);
  return list;
}

std::optional<std::filesystem::path>& chosen_extension_folder() {
  static std::optional<std::filesystem::path> folder;
  return folder;
}

}  // namespace

void set_page_extension_folder(std::filesystem::path folder) {
  chosen_extension_folder() = std::move(folder);
}

std::filesystem::path page_extension_folder() {
  if (chosen_extension_folder()) return *chosen_extension_folder();
  std::error_code error;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : exe.parent_path() / "web-extension";
}

std::optional<std::filesystem::path> usable_page_extension_folder(
    const std::filesystem::path& folder, uid_t user) {
  // Nobody else may change it: ours or root's, writable by nobody else.
  const auto closed = [user](const struct stat& info) {
    return (info.st_uid == user || info.st_uid == 0) && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  };
  std::error_code error;
  if (folder.empty()) return std::nullopt;
  const std::filesystem::path resolved = std::filesystem::canonical(folder, error);
  if (error) return std::nullopt;
  struct stat info {};
  if (::lstat(resolved.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || !closed(info)) {
    return std::nullopt;
  }
  for (std::filesystem::path above = resolved.parent_path();; above = above.parent_path()) {
    if (::lstat(above.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
    const bool shared_but_sticky =
        (info.st_uid == user || info.st_uid == 0) && (info.st_mode & S_ISVTX) != 0;
    if (!closed(info) && !shared_but_sticky) return std::nullopt;
    if (above == above.root_path()) break;
  }
  // Ours alone: WebKit would load any other module beside it.
  DIR* entries = ::opendir(resolved.c_str());
  if (entries == nullptr) return std::nullopt;
  std::size_t found = 0;
  bool others = false;
  while (const dirent* entry = ::readdir(entries)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (name == kPageExtensionFile) {
      ++found;
    } else {
      others = true;
    }
  }
  ::closedir(entries);
  if (others || found != 1) return std::nullopt;
  const std::filesystem::path file = resolved / kPageExtensionFile;
  if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || !closed(info)) {
    return std::nullopt;
  }
  return resolved;
}

bool page_extension_usable(const std::filesystem::path& folder, uid_t user) {
  return usable_page_extension_folder(folder, user).has_value();
}

void prefer_x11() { ::setenv("GDK_BACKEND", "x11", 1); }

std::string canonical_url(std::string_view url) {
  auto parsed = base::Url::parse(url);
  return parsed ? parsed->href() : std::string(url);
}

std::expected<Launch, Error> make_backend(BackendOptions options) {
  std::unique_ptr<SingleInstance> instance;
  if (options.single_instance) {
    auto folder = runtime_folder();
    if (!folder) return std::unexpected(folder.error());
    auto claimed = SingleInstance::claim(options.identifier, *folder,
                                         Handover{options.argv, current_directory()});
    if (!claimed) return std::unexpected(claimed.error());
    if ((*claimed)->role() == SingleInstance::Role::kHandedOver) {
      return Launch{nullptr, true};
    }
    instance = std::move(*claimed);
  }
  prefer_x11();
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(Error("cannot open the X11 display (is DISPLAY set?)"));
  }
  return Launch{std::make_shared<GtkBackend>(std::move(options), std::move(instance)), false};
}

GtkBackend::GtkBackend(BackendOptions options, std::unique_ptr<SingleInstance> instance)
    : options_(std::move(options)),
      instance_(std::move(instance)),
      ipc_token_(base::random_hex32()) {
  proxy_sockets_before_ = proxy_sockets(g_get_user_runtime_dir());
  web_context_ = make_web_context(options_.identifier);
  webkit_web_context_set_sandbox_enabled(web_context_, TRUE);
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  const std::string scheme(kAssetScheme);
  webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), &on_scheme_request, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  g_signal_connect(web_context_, "download-started", G_CALLBACK(&on_download_started), this);
  // Held reply bytes reach pages through the extension, or not at all: without it they travel
  // inline. WebKit makes the folder visible inside its sandbox. A file there that is not our
  // extension (or not this version of it) never says it answers: replies then travel inline too.
  if (const auto extensions = usable_page_extension_folder(page_extension_folder())) {
    webkit_web_context_set_web_extensions_directory(web_context_, extensions->c_str());
    g_signal_connect(web_context_, "user-message-received", G_CALLBACK(&on_extension_message),
                     this);
  }
}

// The extension of the first web process says it answers; until then replies travel inline.
gboolean GtkBackend::on_extension_message(WebKitWebContext*, WebKitUserMessage* message,
                                          gpointer data) {
  if (std::string_view(webkit_user_message_get_name(message)) != kHeldBytesReady) return FALSE;
  static_cast<GtkBackend*>(data)->takes_held_ = true;
  return TRUE;
}

GtkBackend::~GtkBackend() {
  alive_->store(false);
  release_hotkeys();
  for (guint source : signal_sources_) g_source_remove(source);
  if (instance_) instance_->close();
  if (web_context_ != nullptr) {
    g_signal_handlers_disconnect_by_data(web_context_, this);
    g_object_unref(web_context_);
    clean_runtime_folder();
  }
  if (loop_ != nullptr) g_main_loop_unref(loop_);
}

// The context's default icon becomes every window's icon (task switchers, window lists).
// Window managers show icons of a few hundred pixels at most, and GTK sends every image of the
// list to the X server for each window and draws the one nearest 48 px into an icon pixmap of
// its own size: a full-size image would cost a copy of it, a shared-memory upload buffer and a
// full-size pixmap per window. A large icon is therefore handed over in kWindowIconSizes: the
// context's window icons, made at build time, or else copies scaled here.
void GtkBackend::configure(const AppContext& context) {
  if (!context.window_icons.empty()) {
    // Made at build time: handed over as they are, and the full image is never read.
    GList* list = nullptr;
    for (const Icon& each : context.window_icons) {
      const std::size_t size = std::size_t{each.width} * each.height * 4;
      if (each.width == 0 || each.height == 0 || each.rgba.size() != size) continue;
      GBytes* bytes = g_bytes_new(each.rgba.data(), each.rgba.size());
      const int width = static_cast<int>(each.width);
      list =
          g_list_append(list, gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, width,
                                                        static_cast<int>(each.height), width * 4));
      g_bytes_unref(bytes);
    }
    if (list != nullptr) {
      gtk_window_set_default_icon_list(list);
      g_list_free_full(list, g_object_unref);
    }
    return;
  }
  const Icon& icon = context.default_window_icon;
  const std::size_t expected = std::size_t{icon.width} * icon.height * 4;
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != expected) return;
  GList* list = window_icon_sizes(icon);
  gtk_window_set_default_icon_list(list);
  g_list_free_full(list, g_object_unref);
}

void GtkBackend::attach(BackendHost& host) {
  host_ = &host;
  main_thread_ = std::this_thread::get_id();
  signal_sources_.push_back(g_unix_signal_add(SIGTERM, &on_signal, this));
  signal_sources_.push_back(g_unix_signal_add(SIGINT, &on_interrupt, this));
  if (instance_) {
    // The serving thread only posts: `this` is used on the main thread, while it is alive.
    instance_->serve([main = main_thread(), self = this](Handover handover) {
      main.post([self, handover = std::move(handover)]() mutable {
        if (self->host_ != nullptr) {
          self->host_->second_launch(std::move(handover.argv), std::move(handover.cwd));
        }
      });
    });
  }
}

// Everything that reaches the host checks it first: wake-ups, signals, hand-overs, the scheme,
// and the native windows and web views that may outlive the application.
// The grabs go too: with no application to receive them they would only take the keys from
// other programs.
void GtkBackend::detach() {
  host_ = nullptr;
  release_hotkeys();
}

bool GtkBackend::is_main_thread() const { return std::this_thread::get_id() == main_thread_; }

void MainThread::post(std::function<void()> task) const {
  g_idle_add_full(G_PRIORITY_DEFAULT, &run_posted, new Posted{alive, std::move(task)},
                  &free_posted);
}

void GtkBackend::wake() {
  // One pending wake-up drains everything queued before it runs.
  if (wake_pending_.exchange(true)) return;
  main_thread().post([this] {
    wake_pending_.store(false);
    if (host_ != nullptr) host_->drain_main_queue();
  });
}

std::expected<std::unique_ptr<NativeWindow>, Error> GtkBackend::create_window(
    const WindowSettings& settings) {
  return make_window(shared_from_this(), settings);
}

int GtkBackend::run() {
  if (quit_requested_) return exit_code_;
  if (loop_ == nullptr) loop_ = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop_);
  // The application ends: its web processes start no more, and a later launch starts afresh
  // instead of handing over to it. Here and not only in the destructor: a task still running
  // past the quit bound may hold this backend until the process ends.
  if (instance_) instance_->close();
  std::optional<std::chrono::steady_clock::time_point> proxies_ending_until;
  if (interrupted_) proxies_ending_until = std::chrono::steady_clock::now() + kProxiesEndBound;
  clean_runtime_folder(proxies_ending_until);
  return exit_code_;
}

// The sandbox's instance folders of this process, and the sockets of its bus proxies that a
// signal ended (live ones remove their own when they end after this process).
void GtkBackend::clean_runtime_folder(
    std::optional<std::chrono::steady_clock::time_point> proxies_ending_until) const {
  const std::filesystem::path runtime = g_get_user_runtime_dir();
  remove_sandbox_instances(runtime);
  remove_dead_proxy_sockets(runtime, proxy_sockets_before_, proxies_ending_until);
}

void GtkBackend::quit(int code) {
  exit_code_ = code;
  quit_requested_ = true;
  if (loop_ != nullptr) g_main_loop_quit(loop_);
}

void GtkBackend::restart() {
  // Give up the instance first: the new process must claim it, not hand itself over to us.
  if (instance_) instance_->close();
  std::vector<std::string> args = options_.argv;
  if (args.empty()) args.push_back("veldro");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  close_on_exec_everything();
  // The program's path, not /proc/self/exe: after an update replaced the file, the link still
  // names the old, deleted one, and the restart must start the new version.
  ::execv(program_path().c_str(), argv.data());
  ::execv("/proc/self/exe", argv.data());
  quit(1);  // the program could not be started again: end this one
}

std::string GtkBackend::ipc_transport() const {
  // The handler's reply is the text of {id, ok, value, bytes}, parsed here in the page (the
  // native side never builds script values of a large reply on its main thread); byte-string
  // markers in it become Uint8Arrays in the framework script. A call the native side could not
  // read is rejected, and the returned promise carries that to the page's call.
  // A long reply comes as {pieces, text, bytes} instead: its pieces are asked for one after
  // another (each one short turn of the native main thread), first the reply's text, then the
  // base64 of each byte string it holds, decoded here piece by piece into its Uint8Array, which
  // takes the place of its marker {"__veldro_bytes__":n} in the text. A piece that is missing,
  // out of place or not as described fails the call, and the native side drops what it still
  // holds of that reply.
  // Bytes held apart for a reply ({"__veldro_held__":id} in its value) are asked for by id once
  // the reply is read, and stand in the value as Uint8Arrays before the call settles.
  const std::string key(kBytesKey);
  const std::string held(kHeldKey);
  return "(function(h,parse){"
         "function send(m){return h.postMessage('" +
         ipc_token_ +
         "'+m);}"
         "function broken(why){return new Error('the reply could not be read: '+why);}"
         "function count(n){return Number.isSafeInteger(n)&&n>=0;}"
         "function pair(p){return Array.isArray(p)&&p.length===2&&count(p[0])&&count(p[1]);}"
         "function described(head){var b=head.bytes;"
         "if(!Number.isSafeInteger(head.pieces)||!pair(head.text)||head.text[0]<1||"
         "!Array.isArray(b))return false;"
         "for(var i=0;i<b.length;i++)if(!pair(b[i]))return false;return true;}"
         // Decodes base64 text into `into` from `at` on; the bytes written.
         "function decode(into,at,s){try{"
         "if(typeof into.setFromBase64==='function'){var r=into.subarray(at).setFromBase64(s);"
         "if(r.read===s.length)return r.written;}else{var b=atob(s);"
         "if(b.length<=into.length-at){for(var i=0;i<b.length;i++)into[at+i]=b.charCodeAt(i);"
         "return b.length;}}}catch(e){}throw broken('a piece is not the base64 of its bytes');}"
         "function fromText(s){var b=atob(s),a=new Uint8Array(b.length);"
         "for(var i=0;i<b.length;i++)a[i]=b.charCodeAt(i);return a;}"
         "function whole(head){if(!described(head))"
         "return Promise.reject(broken('its pieces are not described'));"
         "var key=head.pieces,index=0,parts=[],got=0,arrays=[],waiting=[],total=head.text[0];"
         "for(var i=0;i<head.bytes.length;i++)total+=head.bytes[i][0];"
         // A few pieces are asked for ahead, so that the next is on its way while one is used.
         "function ask(){while(index<total&&waiting.length<3){"
         "var p=send(JSON.stringify({piece:key,index:index++})).then(function(p){"
         "if(typeof p!=='string'||p.length===0)throw broken('a piece is missing');return p;});"
         "p.then(null,function(){});waiting.push(p);}}"
         "function piece(){ask();var p=waiting.shift();ask();"
         "return p||Promise.reject(broken('it has fewer pieces than described'));}"
         "function text(){if(parts.length===head.text[0]){"
         "if(got!==head.text[1])throw broken('its pieces do not add up');return bytes(0);}"
         "return piece().then(function(p){got+=p.length;parts.push(p);return text();});}"
         "function bytes(j){if(j===head.bytes.length)return parts.join('');"
         "var n=head.bytes[j][0],size=head.bytes[j][1],into=new Uint8Array(size),at=0,k=0;"
         "arrays.push(into);"
         "function next(){if(k===n){if(at!==size)throw broken('its bytes do not add up');"
         "return bytes(j+1);}"
         "k++;return piece().then(function(p){at+=decode(into,at,p);return next();});}"
         "return next();}"
         "return text().then(null,function(e){"
         "send(JSON.stringify({drop:key})).then(null,function(){});throw e;})"
         ".then(function(t){return {text:t,arrays:arrays};});}"
         // The byte strings back in the places of their markers.
         "function place(v,arrays){if(v&&typeof v==='object'){var keys=Object.keys(v);"
         "if(keys.length===1&&keys[0]==='" +
         key + "'){var m=v['" + key +
         "'];"
         "if(typeof m==='string')return fromText(m);"
         "if(typeof m==='number'){if(!arrays[m])throw broken('a byte string is missing');"
         "return arrays[m];}}"
         "for(var i=0;i<keys.length;i++)v[keys[i]]=place(v[keys[i]],arrays);}return v;}"
         "function settle(r,marked){if(r&&window.__VELDRO_IPC__)"
         "window.__VELDRO_IPC__.reply(r.id,r.ok,r.value,marked);}"
         // Bytes held apart: asked for by id, one after another in the order they stand; the
         // page extension puts each into the page (through held() below), before the native
         // side answers the ask, which fails the call when they did not come.
         "var asking=new Map();"
         "function take(id){return new Promise(function(ok,no){asking.set(id,ok);"
         "function miss(why){if(!asking.has(id))return;asking.delete(id);no(broken(why));}"
         "send(JSON.stringify({held:id})).then(function(){miss('its bytes did not arrive');},"
         "function(e){miss(e&&e.message!==undefined?e.message:String(e));});});}"
         "function fill(r){if(!r||!r.ok||r.bytes!==true)return Promise.resolve();"
         "var found=[],stack=[[r,'value']];"
         "while(stack.length){var at=stack.pop(),o=at[0][at[1]];"
         "if(!o||typeof o!=='object'||ArrayBuffer.isView(o))continue;var keys=Object.keys(o);"
         "if(keys.length===1&&keys[0]==='" +
         held + "'&&typeof o['" + held + "']==='string'){found.push([at[0],at[1],o['" + held +
         "']]);continue;}"
         "for(var i=keys.length-1;i>=0;i--)stack.push([o,keys[i]]);}"
         "return found.reduce(function(p,f){return p.then(function(){"
         "return take(f[2]).then(function(b){f[0][f[1]]=b;});});},Promise.resolve());}"
         "var transport=function(m){return send(m).then(function(r){"
         "if(typeof r==='string')r=parse(r);"
         "if(r&&r.pieces!==undefined&&r.id===undefined)return whole(r).then(function(w){"
         "var v=parse(w.text);if(v&&v.ok&&v.bytes===true)v.value=place(v.value,w.arrays);"
         "return fill(v).then(function(){settle(v,false);});});"
         "return fill(r).then(function(){settle(r,!!r&&r.bytes===true);});});};"
         "transport.held=function(id,bytes){var ok=asking.get(id);"
         "if(ok&&bytes instanceof Uint8Array){asking.delete(id);ok(bytes);}};"
         "return transport;})(window.webkit.messageHandlers." +
         std::string(kMessageHandler) + ",JSON.parse)";
}

// A terminal's Ctrl+C reaches the whole process group: the sandbox's bus proxies end with it,
// without removing their sockets, and maybe only after this process looked at them.
gboolean GtkBackend::on_interrupt(gpointer data) {
  static_cast<GtkBackend*>(data)->interrupted_ = true;
  return on_signal(data);
}

gboolean GtkBackend::on_signal(gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  if (self->host_ != nullptr) {
    (void)self->host_->exit_requested(std::nullopt);
  } else {
    self->quit(0);
  }
  return G_SOURCE_CONTINUE;
}

void GtkBackend::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  WebKitURIRequest* request = webkit_download_get_request(download);
  const std::string url = request ? webkit_uri_request_get_uri(request) : "";
  // A download that a response decision already let through was asked for there.
  if (auto it = self->approved_downloads_.find(url); it != self->approved_downloads_.end()) {
    self->approved_downloads_.erase(it);
    return;
  }
  WebKitWebView* view = webkit_download_get_web_view(download);
  const std::string label = view ? webview_label(view) : "";
  const bool allowed =
      self->host_ != nullptr && !label.empty() && self->host_->download_requested(label, url);
  if (!allowed) webkit_download_cancel(download);
}

void GtkBackend::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (self->host_ == nullptr) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "the application is gone");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto served = self->host_->serve(uri ? uri : "");
  int status = 200;
  const char* reason = "OK";
  std::string mime = "text/plain";
  auto* body = new std::vector<std::uint8_t>();
  std::optional<std::string> csp;
  if (served) {
    mime = std::move(served->mime_type);
    *body = std::move(served->body);
    csp = std::move(served->csp);
  } else if (served.error().kind == ErrorKind::kNotFound) {
    status = 404;
    reason = "Not Found";
    const std::string_view text = "not found";
    body->assign(text.begin(), text.end());
  } else {
    delete body;
    GError* error =
        g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, served.error().text().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const gsize size = body->size();
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), size, &free_body, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (csp) soup_message_headers_append(headers, "Content-Security-Policy", csp->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace platform::webview::gtk
