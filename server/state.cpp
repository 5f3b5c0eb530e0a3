/*
 * Starts a server run on one data folder and builds the state that its handlers share. The folder
 * is made private and locked before a staged restore may change it, and the database is opened
 * once the restore has settled. The writer connection comes first, then the readers, and last the
 * write queue that works on the writer. A step that fails returns an error text, and whatever was
 * built so far is destroyed on the way out.
 */
#include "server/state.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/catalog/snapshot_gen.h"
#include "core/util/ids_clock.h"
#include "core/util/text.h"
#include "core/db/private_files.h"
#include "server/backup/data_folder.h"
#include "server/backup/restore.h"

namespace kestov {

namespace fs = std::filesystem;

ServerState::ServerState() = default;
ServerState::~ServerState() = default;

std::string ServerState::ca_pem() const {
  std::lock_guard lock(ca_mu_);
  // The text is copied while the mutex is held, so the caller's string is unaffected by a later
  // set_ca_pem.
  return ca_pem_;
}

void ServerState::set_ca_pem(std::string pem) {
  std::lock_guard lock(ca_mu_);
  ca_pem_ = std::move(pem);
}

std::string read_or_create_host_id(const fs::path& data_dir) {
  fs::path file = data_dir / "host_id.txt";
  {
    // The inner scope closes this stream before the same file is opened again for writing.
    std::ifstream in(file, std::ios::binary);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      std::string text = ss.str();
      std::string_view id = trim_ws(text);
      if (!id.empty()) return std::string(id);
    }
  }
  std::string id = random_hex(16);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << id;  // a failed write only means the next start makes another id
  return id;
}

Result<std::shared_ptr<ServerState>> create_server_state(const ServerConfig& config) {
  std::error_code ec;
  Status made = make_private_dir(config.data_dir);
  if (!made || !fs::is_directory(config.data_dir, ec)) {
    std::string why = !made ? made.error() : std::string("not a folder");
    return Error{"تعذر إنشاء مجلد البيانات " + config.data_dir.string() + ": " + why};
  }
  auto lock = DataFolderLock::take(config.data_dir);
  if (!lock) return std::move(lock).take_error();
  auto restored = apply_pending_restore(config.data_dir);
  if (!restored) return Error{"تعذر استعادة النسخة الاحتياطية: " + restored.error()};
  if (Status kept = check_database_not_lost(config.data_dir); !kept) return std::move(kept).take_error();

  auto state = std::make_shared<ServerState>();
  state->folder_lock = std::move(*lock);
  state->config = config;
  state->host_name = config.host_name;
  state->db_path = config.data_dir / DATABASE_FILE_NAME;
  state->restore_notice = restore_set_aside_notice(*restored);
  if (!state->restore_notice.empty()) std::fprintf(stderr, "Kestov host: %s\n", state->restore_notice.c_str());

  auto pool = std::make_unique<DbPool>();
  auto writer = open_db(state->db_path.string());
  if (!writer) return Error{"تعذر فتح قاعدة البيانات: " + writer.error()};
  pool->writer.db = std::move(*writer);
  std::fprintf(stderr, "Kestov host: database check: %s\n", start_check_of(*pool->writer.db).c_str());
  // The number itself is dropped here; the call matters for its failure, which stops the start.
  if (auto gen = snapshot_generation(*pool->writer.db); !gen) return std::move(gen).take_error();
  for (auto& r : pool->readers) {
    auto reader = open_read_connection(state->db_path.string());
    if (!reader) return std::move(reader).take_error();
    r.db = std::move(*reader);
  }
  pool->share_values();
  state->pool = std::move(pool);
  // The queue is given the writer inside the pool, so the pool goes into the state first. Moving
  // the unique_ptr leaves the DbPool object at the same address.
  state->writes = std::make_unique<WriteQueue>(state->pool->writer);
  state->host_id = read_or_create_host_id(config.data_dir);
  state->version = now_unix_ms();
  return state;
}

}  // namespace kestov
