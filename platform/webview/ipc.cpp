// The page side of commands: the script that gives pages invoke() and channels, and the
// decoding of its messages on the native side, with replies evaluated back into the same page.
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "platform/webview/core.h"

namespace platform::webview {

std::string ipc_script(std::string_view transport) {
  // Replies and channel messages come back through reply() and channel(), which the native
  // side evaluates only while the calling document is still shown.
  // Byte strings arrive as {"__veldro_bytes__": base64} markers in replies flagged as holding
  // them, and reach the page as Uint8Arrays. Bytes held apart are the transport's to take; what
  // the backend hands over for them comes through held().
  const std::string key(kBytesKey);
  std::string script = "(function(){if(window.__VELDRO_IPC__)return;var post=(";
  script.append(transport);
  script.append(
      ");var atob=window.atob,from64=Uint8Array.fromBase64;"
      "function bytes(s){if(typeof from64==='function')return from64.call(Uint8Array,s);"
      "var b=atob(s),a=new Uint8Array(b.length);"
      "for(var i=0;i<b.length;i++)a[i]=b.charCodeAt(i);return a;}"
      "function revive(v){if(v&&typeof v==='object'&&!ArrayBuffer.isView(v)){"
      "if(typeof v." +
      key + "==='string'&&Object.keys(v).length===1)return bytes(v." + key +
      ");"
      "for(var k in v)v[k]=revive(v[k]);}return v;}"
      "var next=0,calls=new Map(),channels=new Map();"
      "function Channel(onmessage){this.id=++next;this.onmessage=onmessage||function(){};"
      "channels.set(this.id,this);}"
      "Channel.prototype.toJSON=function(){return {__channel__:this.id};};"
      "Channel.prototype.close=function(){channels.delete(this.id);};"
      "Object.defineProperty(window,'__VELDRO_IPC__',{value:Object.freeze({"
      "invoke:function(cmd,args){return new Promise(function(resolve,reject){var id=++next;"
      "calls.set(id,{resolve:resolve,reject:reject});"
      "function fail(e){var c=calls.get(id);if(!c)return;calls.delete(id);"
      "c.reject(e&&e.message!==undefined?String(e.message):String(e));}"
      "try{var sent=post(JSON.stringify({id:id,cmd:cmd,payload:args===undefined?{}:args}));"
      // A transport that answers with a promise rejects it when the native side could not
      // read the call at all: the call then fails instead of waiting forever.
      "if(sent&&typeof sent.then==='function')sent.then(null,fail);}"
      "catch(e){fail(e);}});},"
      "Channel:Channel,"
      "reply:function(id,ok,value,marked){var c=calls.get(id);if(!c)return;calls.delete(id);"
      "if(ok&&marked){try{value=revive(value);}catch(e){ok=false;value=String(e);}}"
      "(ok?c.resolve:c.reject)(value);},"
      "channel:function(id,value){var c=channels.get(id);if(c)c.onmessage(value);},"
      // The bytes held apart for a reply, handed over by the backend to its transport.
      "held:function(id,bytes){if(typeof post.held==='function')post.held(id,bytes);}"
      "}),writable:false,configurable:false});})();");
  return script;
}

namespace detail {

namespace {

// Calls larger than this are not parsed. Save and share carry up to 8 MiB as an array of
// numbers (up to 4 bytes each), which stays well below it.
constexpr std::size_t kMaxCallBytes = 64u * 1024 * 1024;
constexpr std::uint64_t kMaxCallId = std::uint64_t{1} << 53;

// The call id of a message too large to parse: our script writes it first, as {"id":N,...}.
std::optional<std::uint64_t> leading_call_id(std::string_view message) {
  constexpr std::string_view kPrefix = "{\"id\":";
  if (!message.starts_with(kPrefix)) return std::nullopt;
  std::uint64_t id = 0;
  std::size_t at = kPrefix.size();
  const std::size_t first_digit = at;
  while (at < message.size() && at - first_digit < 16 && message[at] >= '0' && message[at] <= '9') {
    id = id * 10 + static_cast<std::uint64_t>(message[at] - '0');
    ++at;
  }
  if (at == first_digit || at >= message.size() || message[at] != ',' || id > kMaxCallId) {
    return std::nullopt;
  }
  return id;
}

}  // namespace

void AppCore::ipc_message(std::string_view label, std::string_view page_url,
                          std::string_view message) {
  auto webview = find_webview(label);
  if (!webview) return;
  const std::uint64_t document = webview->document.load();
  // Weak: a call kept unanswered (in managed state, say) must not keep the application alive.
  std::weak_ptr<AppCore> weak = weak_from_this();
  auto reply_to = [weak, webview, document](std::uint64_t id) {
    return [weak, webview, document, id](Reply answer) {
      auto self = weak.lock();
      if (!self) return;
      std::string script = "window.__VELDRO_IPC__&&window.__VELDRO_IPC__.reply(" +
                           std::to_string(id) + "," + (answer ? "true," : "false,");
      // JSON text is copied once, straight into the script.
      if (auto text = answer ? json_text_of(*answer) : std::nullopt) {
        script.reserve(script.size() + text->size() + 8);
        script += *text;
        if (holds_bytes_markers(*answer)) script += ",true";
      } else {
        script += base::json::write(answer ? *answer : base::json::Value(answer.error()));
      }
      script += ")";
      (void)self->eval_for_document(webview, document, std::move(script));
    };
  };
  if (message.size() > kMaxCallBytes) {
    // Answer rather than drop it, or the page's call would wait forever.
    if (auto id = leading_call_id(message)) {
      reply_to (*id)(std::unexpected(std::string("the command call is too large")));
    }
    return;
  }
  auto parsed = base::json::parse(message, {.max_bytes = kMaxCallBytes});
  if (!parsed || !parsed->is_object()) return;  // not from our script: nothing to answer
  const base::json::Value& call = *parsed;
  auto id_it = call.find("id");
  if (id_it == call.end() || !id_it->is_number_unsigned() ||
      id_it->get<std::uint64_t>() > kMaxCallId) {
    return;
  }
  auto reply = reply_to(id_it->get<std::uint64_t>());
  auto cmd = call.find("cmd");
  if (cmd == call.end() || !cmd->is_string()) {
    reply(std::unexpected(std::string("a command call needs a command name")));
    return;
  }
  base::json::Value payload = base::json::Value::object();
  if (auto it = call.find("payload"); it != call.end()) payload = *it;
  invoke(label, page_url, cmd->get<std::string>(), std::move(payload), std::move(reply));
}

}  // namespace detail
}  // namespace platform::webview
