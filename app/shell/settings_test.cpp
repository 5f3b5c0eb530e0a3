/*
 * Checks how the desktop settings are loaded, saved and located. The file tests work in a
 * temporary folder of their own: they write raw JSON or save an AppConfig, then compare what
 * load_config returns or the exact text on disk. The folder test needs no disk, because it hands
 * app_data_dir a lookup function in place of the process environment.
 */
#include "app/shell/settings.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace kestov::desktop {
namespace {

namespace fs = std::filesystem;

class SettingsFile : public testing::Test {
 protected:
  // The process id keeps parallel test processes apart. The folder is removed but not created, so
  // a test that writes nothing starts without it.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kestov-settings-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The stream is a temporary, so it is flushed and closed at the end of its statement, before a
  // test loads the file.
  void Write(const std::string& text) {
    fs::create_directories(dir_);
    std::ofstream(config_path(dir_), std::ios::binary) << text;
  }
  std::string Read() {
    std::ifstream in(config_path(dir_), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
};

TEST_F(SettingsFile, MissingFileGivesDefaultsAndWritesNothing) {
  AppConfig c = load_config(dir_);
  EXPECT_EQ(c, AppConfig{});
  EXPECT_EQ(c.http_port, 8000);
  EXPECT_EQ(c.https_port, 8443);
  // Loading must not create the folder as a side effect.
  EXPECT_FALSE(fs::exists(dir_));
}

// One bad value discards the good ones beside it: in the first text the role is valid, yet keeping
// it would give role "host" and fail the comparison with the defaults.
TEST_F(SettingsFile, FaultyFilesAreIgnoredWhole) {
  const char* faulty[] = {
      R"({"role":"host","http_port":9000.0})",          // fraction
      R"({"role":"host","http_port":9e3})",             // exponent
      R"({"role":"host","https_port":-1})",             // negative
      R"({"role":"host","https_port":65536})",          // too large
      R"({"role":"host","data_dir":null})",             // null string
      R"({"role":"host","role":"client"})",             // key twice
      R"({"role":"host","firewall_done":1})",           // not a boolean
      "\xEF\xBB\xBF{\"role\":\"host\"}",                 // byte-order mark
      R"({"role":"host"} x)",                           // stray character after the value
      R"({"role":"host"}{})",                           // a second value
      R"(["role","host"])",                             // not an object
      "{\"role\":\"h\xFF\"}",                            // not UTF-8
      "\f{\"role\":\"host\"}",                           // white space other than the four
  };
  for (const char* text : faulty) {
    Write(text);
    EXPECT_EQ(load_config(dir_), AppConfig{}) << text;
  }
}

TEST_F(SettingsFile, PartialFileKeepsDefaultsAndUnknownKeysVanishOnSave) {
  // Port 0 is accepted as given, while the absent https_port stays at 8443. The unknown key holds
  // nested values, so skipping it means skipping a whole subtree.
  Write(" \r\n\t{\"role\":\"host\",\"window_width\":{\"a\":[1,{\"b\":null}]},\"http_port\":0}\n");
  AppConfig c = load_config(dir_);
  EXPECT_EQ(c.role, "host");
  EXPECT_EQ(c.http_port, 0);
  EXPECT_EQ(c.https_port, 8443);
  save_config(c, dir_);
  EXPECT_EQ(Read().find("window_width"), std::string::npos);
  EXPECT_EQ(load_config(dir_), c);
}

TEST_F(SettingsFile, SavedLayoutKeepsArabicUnescapedAndEndsWithTheBrace) {
  AppConfig c;
  c.role = "client";
  c.last_host_name = "صيدلية \"النور\"";
  c.last_url = "http://192.168.1.10:8000/";
  c.firewall_done = true;
  save_config(c, dir_);
  std::string text = Read();
  // Comparing the whole text pins key order, the two-space indent and the missing final newline.
  EXPECT_EQ(text,
            "{\n"
            "  \"role\": \"client\",\n"
            "  \"host_id\": \"\",\n"
            "  \"last_url\": \"http://192.168.1.10:8000/\",\n"
            "  \"last_host_name\": \"صيدلية \\\"النور\\\"\",\n"
            "  \"firewall_done\": true,\n"
            "  \"data_dir\": \"\",\n"
            "  \"extra_backup_dir\": \"\",\n"
            "  \"http_port\": 8000,\n"
            "  \"https_port\": 8443,\n"
            "  \"host_ca\": \"\"\n"
            "}");
  EXPECT_EQ(load_config(dir_), c);
}

TEST(SettingsFolders, AppDataFolderFollowsTheConfigBase) {
  // The returned lookup captures its own copy of the map, so it outlives the braces it was built
  // from.
  auto env = [](std::map<std::string, std::string> vars) {
    return [vars](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  };
  EXPECT_EQ(app_data_dir(env({{"XDG_CONFIG_HOME", "/c"}, {"HOME", "/h"}})), fs::path("/c/KESTOV"));
  // A relative XDG_CONFIG_HOME is passed over in favour of HOME. With neither set, the base is the
  // current folder.
  EXPECT_EQ(app_data_dir(env({{"XDG_CONFIG_HOME", "rel"}, {"HOME", "/h"}})), fs::path("/h/.config/KESTOV"));
  EXPECT_EQ(app_data_dir(env({})), fs::path("./KESTOV"));
}

}  // namespace
}  // namespace kestov::desktop
