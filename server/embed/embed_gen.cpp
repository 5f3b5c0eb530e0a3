// Build-time tool: compiles the web client into a C++ source file.
//
//   embed_gen <web folder> <output .cpp> [<more folders>...]
//
// Every regular file under the web folder (and under each further folder, such
// as the browser libraries copied in at build time) becomes one entry of the table
// declared in embedded_files.h: its path with "/" separators, its content as
// raw DEFLATE, the content's length, CRC-32 and SHA-256, and the file's times.
// Left out: node_modules, the npm package files, hidden files and folders, and
// the web client's own tests (test folders and *.test.* files), and the src
// folder, whose parts the build joins into served files of their own.
//
// The output is written only when its text changes, so an unchanged web folder
// does not recompile the table. Exit status 0 on success, 1 with a message on
// standard error otherwise.
#include <sys/stat.h>
#include <fcntl.h>

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Source {
  std::string name;  // served name, "/" separated
  fs::path path;
};

struct Packed {
  std::string deflate;
  std::uint32_t crc32 = 0;
  std::array<unsigned char, 32> sha256{};
  std::int64_t created_ns = 0;
  std::int64_t modified_ns = 0;
};

bool is_left_out_folder(std::string_view part) {
  return part == "test" || part == "tests" || part == "__tests__" || part == "src";
}

bool is_excluded_file(std::string_view file) {
  if (file.starts_with("package") && file.ends_with(".json")) return true;
  return file.find(".test.") != std::string_view::npos;
}

bool fail(const std::string& message) {
  std::fprintf(stderr, "embed_gen: %s\n", message.c_str());
  return false;
}

bool collect(const fs::path& root, std::vector<Source>& out) {
  std::error_code ec;
  fs::recursive_directory_iterator it(root, ec), end;
  if (ec) return fail("cannot read " + root.string() + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return fail("cannot read " + root.string() + ": " + ec.message());
    const std::string part = it->path().filename().string();
    const bool is_dir = it->is_directory(ec);
    if (part.starts_with(".") || (is_dir && (part == "node_modules" || is_left_out_folder(part)))) {
      if (is_dir) it.disable_recursion_pending();
      continue;
    }
    if (is_dir || !it->is_regular_file(ec) || is_excluded_file(part)) continue;
    std::string name = fs::relative(it->path(), root).generic_string();
    // The server turns "\" into "/" before the lookup, so such a name could never be served.
    if (name.find('\\') != std::string::npos) return fail("file name with a backslash: " + name);
    out.push_back({std::move(name), it->path()});
  }
  return true;
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

bool raw_deflate(const std::string& in, std::string& out) {
  z_stream zs{};
  // windowBits -15: raw DEFLATE with the largest window, no zlib header or trailer.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  out.resize(deflateBound(&zs, static_cast<uLong>(in.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return rc == Z_STREAM_END;
}

bool sha256(const std::string& in, std::array<unsigned char, 32>& digest) {
  unsigned int len = 0;
  return EVP_Digest(in.data(), in.size(), digest.data(), &len, EVP_sha256(), nullptr) == 1 &&
         len == digest.size();
}

bool file_times(const fs::path& path, Packed& p) {
  struct statx st{};
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_MTIME | STATX_BTIME, &st) != 0) return false;
  auto ns = [](const struct statx_timestamp& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  p.modified_ns = ns(st.stx_mtime);
  p.created_ns = (st.stx_mask & STATX_BTIME) ? std::min(ns(st.stx_btime), p.modified_ns) : p.modified_ns;
  return true;
}

bool pack(const Source& src, std::size_t& size, Packed& p) {
  const auto bytes = read_file(src.path);
  if (!bytes) return fail("cannot read " + src.path.string());
  if (bytes->size() > 0xFFFFFFFFu) return fail("file too large: " + src.name);
  size = bytes->size();
  p.crc32 = static_cast<std::uint32_t>(
      crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes->data()), static_cast<uInt>(bytes->size())));
  if (!raw_deflate(*bytes, p.deflate)) return fail("cannot compress " + src.name);
  if (!sha256(*bytes, p.sha256)) return fail("cannot hash " + src.name);
  if (!file_times(src.path, p)) return fail("cannot stat " + src.name);
  return true;
}

// A C++ string literal for any bytes: letters, digits and a few marks as they
// are, everything else as a three-digit octal escape.
std::string cpp_literal(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '/' ||
        c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

void append_bytes(std::string& out, const unsigned char* data, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    out += std::to_string(static_cast<unsigned>(data[i]));
    out += (i + 1) % 32 == 0 ? ",\n" : ",";
  }
}

bool write_if_changed(const fs::path& path, const std::string& text) {
  if (const auto old = read_file(path); old && *old == text) return true;
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out.flush()) return fail("cannot write " + tmp.string());
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) return fail("cannot write " + path.string() + ": " + ec.message());
  return true;
}

bool run(const std::vector<fs::path>& roots, const fs::path& output) {
  std::vector<Source> sources;
  for (const fs::path& root : roots) {
    if (!collect(root, sources)) return false;
  }
  std::sort(sources.begin(), sources.end(), [](const Source& a, const Source& b) { return a.name < b.name; });
  for (std::size_t i = 1; i < sources.size(); ++i) {
    if (sources[i].name == sources[i - 1].name) return fail("two files served as " + sources[i].name);
  }

  std::string out;
  out += "// Generated by embed_gen from the web folder. Do not edit.\n";
  out += "#include \"server/embed/embedded_files.h\"\n\nnamespace kestov {\nnamespace {\n\n";
  std::string table;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    std::size_t size = 0;
    Packed p;
    if (!pack(sources[i], size, p)) return false;
    const std::string array = "kData" + std::to_string(i);
    out += "// " + cpp_literal(sources[i].name) + "\n";
    out += "const unsigned char " + array + "[] = {\n";
    append_bytes(out, reinterpret_cast<const unsigned char*>(p.deflate.data()), p.deflate.size());
    out += "};\n\n";

    std::ostringstream row;
    row << "    {std::string_view(" << cpp_literal(sources[i].name) << ", " << sources[i].name.size() << "), " << array
        << ", " << p.deflate.size() << ", " << size << ", " << p.crc32 << "u,\n     {";
    for (std::size_t k = 0; k < p.sha256.size(); ++k) row << (k ? "," : "") << unsigned{p.sha256[k]};
    row << "},\n     " << p.created_ns << "LL, " << p.modified_ns << "LL},\n";
    table += row.str();
  }
  if (sources.empty()) {
    out += "}  // namespace\n\nstd::span<const EmbeddedFile> embedded_files() { return {}; }\n";
  } else {
    out += "const EmbeddedFile FILES[] = {\n" + table + "};\n\n}  // namespace\n\n";
    out += "std::span<const EmbeddedFile> embedded_files() { return FILES; }\n";
  }
  out += "\n}  // namespace kestov\n";
  return write_if_changed(output, out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: embed_gen <web folder> <output .cpp> [<more folders>...]\n");
    return 1;
  }
  std::vector<fs::path> roots{argv[1]};
  for (int i = 3; i < argc; ++i) roots.emplace_back(argv[i]);
  return run(roots, argv[2]) ? 0 : 1;
}
