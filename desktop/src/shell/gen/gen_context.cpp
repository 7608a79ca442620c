// Build-time generator of the application context. Reads the project's
// configuration (JSON) and the web export folder and writes:
//   - a blob: every asset Brotli-compressed, then the window icon and the tray
//     icon, concatenated;
//   - a C++ source that embeds the blob with .incbin and defines
//     `quorin::shell::generate_context` as one straight-line routine.
// Run by CMake whenever the configuration, the export or this tool changes.
//
// usage: gen_context --config FILE --web DIR --icon-rgba FILE --tray-png FILE
//                    --out-cpp FILE --out-blob FILE [--function NAME]
// NAME (default generate_context) lets a test link a fixture context beside
// the program's own.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

[[noreturn]] void die(const std::string& why) {
  std::cerr << "gen_context: " << why << "\n";
  std::exit(1);
}

Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) die("cannot read " + p.string());
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Writes `data` to `p` only when it differs, so an unchanged output does not
// make everything that depends on it rebuild.
void write_if_changed(const fs::path& p, const std::string& data) {
  std::error_code ec;
  if (fs::exists(p, ec)) {
    Bytes old = read_file(p);
    if (old.size() == data.size() && std::equal(old.begin(), old.end(), data.begin())) return;
  }
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) die("cannot write " + p.string());
}

Bytes brotli(const Bytes& in) {
  size_t out_size = BrotliEncoderMaxCompressedSize(in.size());
  if (out_size == 0) out_size = in.size() + 1024;
  Bytes out(out_size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             in.size(), in.data(), &out_size, out.data())) {
    die("brotli compression failed");
  }
  out.resize(out_size);
  return out;
}

std::string sha256_source(const Bytes& in) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(in.data(), in.size(), digest);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n)) + "'";
}

// A C++ string literal of any bytes; octal escapes are always three digits
// long, so the next character can never extend one.
std::string lit(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

std::string b(bool v) { return v ? "true" : "false"; }

uint64_t fnv1a(std::string_view key) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : key) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::string opt_int(const nlohmann::json& w, const char* key) {
  if (!w.contains(key) || w[key].is_null()) return "std::nullopt";
  return std::to_string(w[key].get<int>());
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt;
  for (int i = 1; i + 1 < argc; i += 2) opt[argv[i]] = argv[i + 1];
  for (const char* k : {"--config", "--web", "--icon-rgba", "--tray-png", "--out-cpp", "--out-blob"}) {
    if (!opt.count(k)) die(std::string("missing ") + k);
  }
  nlohmann::json cfg;
  try {
    Bytes text = read_file(opt["--config"]);
    cfg = nlohmann::json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    die(std::string("configuration: ") + e.what());
  }
  const fs::path web = opt["--web"];
  if (!fs::is_directory(web)) die("web export folder missing: " + web.string());

  // Every regular file of the export, keyed "/" + relative path, sorted so the
  // output is the same from one build to the next.
  std::vector<std::pair<std::string, fs::path>> files;
  for (const auto& entry : fs::recursive_directory_iterator(web)) {
    if (!entry.is_regular_file()) continue;
    std::string rel = fs::relative(entry.path(), web).generic_string();
    files.emplace_back("/" + rel, entry.path());
  }
  std::sort(files.begin(), files.end());
  if (files.empty()) die("web export folder is empty: " + web.string());

  std::string blob;
  struct Entry {
    std::string key;
    size_t offset, compressed_size, size;
  };
  std::vector<Entry> entries;
  std::vector<std::string> script_hashes;
  for (const auto& [key, path] : files) {
    Bytes raw = read_file(path);
    Bytes packed = brotli(raw);
    entries.push_back({key, blob.size(), packed.size(), raw.size()});
    blob.append(packed.begin(), packed.end());
    if (key.size() > 3 && key.compare(key.size() - 3, 3, ".js") == 0) {
      script_hashes.push_back(sha256_source(raw));
    }
  }
  Bytes icon = read_file(opt["--icon-rgba"]);
  size_t icon_offset = blob.size();
  blob.append(icon.begin(), icon.end());
  Bytes tray = read_file(opt["--tray-png"]);
  size_t tray_offset = blob.size();
  blob.append(tray.begin(), tray.end());

  // Open addressing over twice as many slots as assets (a power of two).
  size_t nslots = 8;
  while (nslots < entries.size() * 2) nslots *= 2;
  std::vector<int32_t> slots(nslots, -1);
  for (size_t i = 0; i < entries.size(); ++i) {
    size_t s = fnv1a(entries[i].key) & (nslots - 1);
    while (slots[s] != -1) s = (s + 1) & (nslots - 1);
    slots[s] = static_cast<int32_t>(i);
  }

  const std::string function = opt.count("--function") ? opt["--function"] : "generate_context";
  const std::string blob_symbol = "quorin_blob_" + function;
  const fs::path blob_path = fs::absolute(opt["--out-blob"]);
  write_if_changed(blob_path, blob);

  std::ostringstream o;
  o << "// Generated by gen_context from the configuration and the web export. Do not edit.\n"
       "#include \"shell/context.h\"\n#include \"lib/app_id.h\"\n\n"
       "__asm__(\".section .rodata.quorin_context,\\\"a\\\",@progbits\\n\"\n"
       "        \".balign 16\\n.globl "
    << blob_symbol << "\\n.hidden " << blob_symbol << "\\n\"\n"
       "        \"" << blob_symbol << ":\\n.incbin \" "
    << lit(lit(blob_path.string()) + "\n")
    << "\n        \".byte 0\\n.previous\\n\");\n"
       "extern \"C\" const unsigned char " << blob_symbol << "[];\n\n"
       "namespace quorin::shell {\nnamespace {\n\n"
       "const Asset kAssets[] = {\n";
  for (const auto& e : entries) {
    o << "  {" << lit(e.key) << ", " << blob_symbol << " + " << e.offset << ", " << e.compressed_size
      << ", " << e.size << "},\n";
  }
  o << "};\n\nconst int32_t kSlots[] = {";
  for (size_t i = 0; i < slots.size(); ++i) o << (i % 16 ? " " : "\n  ") << slots[i] << ",";
  o << "\n};\n\n}  // namespace\n\nContext " << function << "() {\n  Context c;\n";

  const auto& pkg = cfg.at("package");
  o << "  c.package.product_name = " << lit(pkg.at("productName").get<std::string>()) << ";\n"
    << "  c.package.version = SemanticVersion::parse(" << lit(pkg.at("version").get<std::string>())
    << ").value();\n"
    << "  c.package.description = " << lit(pkg.at("description").get<std::string>()) << ";\n"
    << "  c.package.package_name = " << lit(pkg.at("packageName").get<std::string>()) << ";\n"
    << "  c.package.authors = " << lit(pkg.value("authors", "")) << ";\n"
    << "  c.identifier = std::string(kAppIdentifier);\n";

  for (const auto& w : cfg.at("windows")) {
    const auto& bg = w.at("backgroundColor");
    o << "  {\n    WindowConfig w;\n"
      << "    w.label = " << lit(w.at("label").get<std::string>()) << ";\n"
      << "    w.url = " << lit(w.at("url").get<std::string>()) << ";\n"
      << "    w.title = " << lit(w.at("title").get<std::string>()) << ";\n"
      << "    w.width = " << w.at("width").get<int>() << ";\n"
      << "    w.height = " << w.at("height").get<int>() << ";\n"
      << "    w.min_width = " << opt_int(w, "minWidth") << ";\n"
      << "    w.min_height = " << opt_int(w, "minHeight") << ";\n"
      << "    w.max_width = " << opt_int(w, "maxWidth") << ";\n"
      << "    w.max_height = " << opt_int(w, "maxHeight") << ";\n"
      << "    w.center = " << b(w.value("center", false)) << ";\n"
      << "    w.background = Rgba{" << bg.at(0).get<int>() << ", " << bg.at(1).get<int>() << ", "
      << bg.at(2).get<int>() << ", " << bg.at(3).get<int>() << "};\n";
    static const std::pair<const char*, const char*> flags[] = {
        {"resizable", "resizable"}, {"maximizable", "maximizable"}, {"minimizable", "minimizable"},
        {"closable", "closable"}, {"visible", "visible"}, {"focus", "focus"},
        {"focusable", "focusable"}, {"decorations", "decorations"}, {"shadow", "shadow"},
        {"fullscreen", "fullscreen"}, {"maximized", "maximized"}, {"transparent", "transparent"},
        {"alwaysOnTop", "always_on_top"}, {"alwaysOnBottom", "always_on_bottom"},
        {"visibleOnAllWorkspaces", "visible_on_all_workspaces"},
        {"contentProtected", "content_protected"}, {"skipTaskbar", "skip_taskbar"},
        {"incognito", "incognito"}, {"dragDropEnabled", "drag_drop"},
        {"zoomHotkeysEnabled", "zoom_hotkeys"}, {"browserExtensionsEnabled", "browser_extensions"},
        {"allowLinkPreview", "link_previews"}, {"autofill", "autofill"},
        {"javascriptEnabled", "javascript"}};
    for (const auto& [json_key, field] : flags) {
      if (w.contains(json_key)) o << "    w." << field << " = " << b(w[json_key].get<bool>()) << ";\n";
    }
    o << "    c.windows.push_back(std::move(w));\n  }\n";
  }

  const auto& sec = cfg.at("security");
  std::map<std::string, std::string> csp;  // sorted by directive name
  for (const auto& [name, sources] : sec.at("csp").items()) csp[name] = sources.get<std::string>();
  for (const auto& [name, sources] : csp) {
    o << "  c.csp.push_back({" << lit(name) << ", " << lit(sources) << "});\n";
  }
  for (const auto& d : sec.value("frozenDirectives", nlohmann::json::array())) {
    o << "  c.csp_frozen_directives.push_back(" << lit(d.get<std::string>()) << ");\n";
  }
  for (const auto& p : cfg.at("permissions")) {
    for (const auto& win : p.at("windows")) {
      o << "  c.permissions.push_back({" << lit(p.at("command").get<std::string>()) << ", "
        << lit(win.get<std::string>()) << ", " << b(p.value("local", true)) << "});\n";
    }
  }

  std::string hashes;
  for (const auto& h : script_hashes) hashes += "    " + lit(h) + ",\n";
  o << "  c.assets = AssetTable(kAssets, kSlots, {\n" << hashes << "  });\n";
  // Pages have no inline script or style of their own to hash.
  for (const auto& e : entries) {
    if (e.key.size() > 5 && e.key.compare(e.key.size() - 5, 5, ".html") == 0) {
      o << "  c.page_hashes.push_back({" << lit(e.key) << ", {}});\n";
    }
  }
  o << "  c.dev_url = " << lit(cfg.at("build").at("devUrl").get<std::string>()) << ";\n"
    << "  c.frontend_dist = " << lit(web.string()) << ";\n"
    << "  c.plugins = nlohmann::json::parse(" << lit(cfg.at("plugins").dump()) << ");\n";
  for (const auto& i : cfg.at("bundle").at("icons")) {
    o << "  c.icons.push_back(" << lit(i.get<std::string>()) << ");\n";
  }
  o << "  c.window_icon_rgba = {" << blob_symbol << " + " << icon_offset << ", " << icon.size()
    << "};\n"
    << "  c.tray_icon_png = {" << blob_symbol << " + " << tray_offset << ", " << tray.size() << "};\n"
    << "  return c;\n}\n\n}  // namespace quorin::shell\n";

  write_if_changed(opt["--out-cpp"], o.str());
  return 0;
}
