// What the event handler needs of the windows: the two web views, message
// boxes and file dialogs. The GTK program implements it; the tests use a fake.
// Every call runs on the window thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestov::desktop {

enum class CloseAnswer { Yes, No, Cancel };

struct FileFilter {
  std::string name;
  std::vector<std::string> patterns;  // "*.kestov"
};

class Ui {
 public:
  virtual ~Ui() = default;

  // The main window's web view.
  virtual std::string main_url() = 0;
  virtual void load_main(const std::string& url) = 0;
  virtual void eval_main(const std::string& script) = 0;
  // Makes the main window visible, restores it and brings it to the front.
  virtual void present_main() = 0;
  virtual void hide_main() = 0;

  // The devices window: absent until first opened, then kept (closing hides it).
  virtual bool panel_exists() = 0;
  virtual std::string panel_url() = 0;
  virtual void eval_panel(const std::string& script) = 0;
  // Creates the window on `url`, or shows and raises the existing one.
  virtual void open_panel(const std::string& url) = 0;
  virtual void hide_panel() = 0;

  // Boxes are modal and kept on top.
  virtual void info_box(const std::string& title, const std::string& text) = 0;
  // True on OK.
  virtual bool confirm_box(const std::string& title, const std::string& text) = 0;
  virtual CloseAnswer close_question(const std::string& title, const std::string& text) = 0;

  // Nothing when the user cancels.
  virtual std::optional<std::filesystem::path> open_file_dialog(const std::string& title,
                                                                const std::vector<FileFilter>& filters) = 0;
  virtual std::optional<std::filesystem::path> save_file_dialog(const std::string& title,
                                                                const std::vector<FileFilter>& filters,
                                                                const std::string& proposed_name) = 0;
  virtual std::optional<std::filesystem::path> folder_dialog(const std::string& title) = 0;
  // Opens a folder in the file manager; errors are ignored.
  virtual void open_folder(const std::filesystem::path& folder) = 0;

  // Ends the event loop; the process then ends with status 0.
  virtual void quit() = 0;
};

}  // namespace kestov::desktop
