#include "sqlstore_module/kept_database.hpp"

#include <pthread.h>

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "duckdb/main/attached_database.hpp"
#include "duckdb/main/database_manager.hpp"
#include "duckdb/main/secret/secret_manager.hpp"
#include "duckdb/main/valid_checker.hpp"
#include "duckdb/storage/external_file_cache.hpp"

#include "sqlstore_module/database.hpp"

namespace tarnwell::sqlstore_module {
namespace {

using duckdb::KeywordHelper;
using Settings = std::map<std::string, std::string>;

// The default database between calls: an empty one under a name that no file's stem can have.
constexpr char kIdleName[] = "kept/idle";
const std::string kIdle = KeywordHelper::WriteOptionallyQuoted(kIdleName);

void checkpoint_config(duckdb::DBConfig &config) {
    config.options.load_extensions = false;
    config.options.autoload_known_extensions = false;
    config.options.autoinstall_known_extensions = false;
    config.options.maximum_threads = 1;
    config.options.checkpoint_wal_size = 0;
    config.SetOptionByName("experimental_metadata_reuse", duckdb::Value::BOOLEAN(true));
}

void set_default(duckdb::Connection &connection, const std::string &name) {
    duckdb::ClientContext &context = *connection.context;
    context.RunFunctionInTransaction(
        [&] { duckdb::DatabaseManager::Get(context).SetDefaultDatabase(context, name); });
}

// Every global setting as a new connection sees it (what duckdb_settings() shows), those of the
// extensions loaded so far included.
Settings read_settings(duckdb::Connection &connection) {
    duckdb::ClientContext &context = *connection.context;
    duckdb::DBConfig &config = duckdb::DBConfig::GetConfig(context);
    Settings settings;
    const auto put = [&](const std::string &name, const duckdb::Value &value) {
        settings[name] = value.IsNull() ? "NULL" : value.ToString();
    };
    context.RunFunctionInTransaction([&] {
        for (duckdb::idx_t i = 0; i < duckdb::DBConfig::GetOptionCount(); ++i) {
            const duckdb::ConfigurationOption &option = *duckdb::DBConfig::GetOptionByIndex(i);
            duckdb::Value value(option.default_value ? option.default_value : "");
            if (option.get_setting) {
                value = option.get_setting(context);
            } else {
                (void)context.TryGetCurrentSetting(option.name, value);
            }
            put(option.name, value);
        }
        const std::lock_guard<std::mutex> lock(config.config_lock);
        for (const auto &parameter : config.extension_parameters) {
            duckdb::Value value = parameter.second.default_value;
            (void)context.TryGetCurrentSetting(parameter.first, value);
            put(parameter.first, value);
        }
    });
    return settings;
}

}  // namespace

// An instance and what putting it back after a step needs: its settings when it was new, and
// the temporary directory of the file that it last served.
class KeptInstance {
public:
    explicit KeptInstance(Kept kind) : kind_(kind), db_(nullptr, config(kind).get()) {
        duckdb::Connection connection(db_);
        run(connection, "ATTACH ':memory:' AS " + kIdle);
        set_default(connection, kIdleName);
        run(connection, "DETACH memory");
        if (kind == Kept::sql_step) {
            defaults_ = read_settings(connection);
        }
    }

    duckdb::DuckDB &db() { return db_; }
    Kept kind() const { return kind_; }
    bool spoiled() const { return spoiled_; }

    // A DuckDB of its own shows "<path>.tmp" as the place where it would spill.
    void spill_beside(const std::string &path, duckdb::Connection &connection) {
        if (kind_ == Kept::sql_step && defaults_["temp_directory"] != path + ".tmp") {
            defaults_["temp_directory"] = path + ".tmp";
            run(connection,
                "SET GLOBAL temp_directory = " + KeywordHelper::WriteQuoted(path + ".tmp"));
        }
    }

    // After a call on the file attached as `name`: whatever a step left in the instance put
    // back, the idle database the default again, and the file detached. What cannot be put
    // back spoils the instance.
    void put_back(const std::string &name) noexcept {
        try {
            duckdb::Connection connection(db_);
            if (kind_ == Kept::sql_step) {
                undo_step(connection, name);
            }
            run(connection, "ATTACH IF NOT EXISTS ':memory:' AS " + kIdle);
            set_default(connection, kIdleName);
            const std::string file = KeywordHelper::WriteOptionallyQuoted(name);
            if (kind_ == Kept::sql_step && !spoiled_) {
                // The checkpoint that detaching writes, but reusing the metadata of the tables
                // that the step left alone, as checkpoints do: its setting is back before the
                // next step.
                run(connection, "SET GLOBAL experimental_metadata_reuse = true");
                (void)connection.Query("CHECKPOINT " + file);  // the step may have detached it
                run(connection, "RESET GLOBAL experimental_metadata_reuse");
            }
            run(connection, "DETACH DATABASE IF EXISTS " + file);
        } catch (const std::exception &) {
            spoiled_ = true;
        }
    }

private:
    static std::unique_ptr<duckdb::DBConfig> config(Kept kind) {
        if (kind == Kept::sql_step) {
            return nullptr;
        }
        auto config = std::make_unique<duckdb::DBConfig>();
        checkpoint_config(*config);
        return config;
    }

    void undo_step(duckdb::Connection &connection, const std::string &name) {
        duckdb::DatabaseInstance &instance = *db_.instance;
        duckdb::DBConfig &config = duckdb::DBConfig::GetConfig(instance);
        duckdb::FileSystem &fs = duckdb::FileSystem::GetFileSystem(instance);
        // Changes that cannot be undone: a file system switched off, a temporary directory that
        // DuckDB keeps until the instance goes, a secret manager started (its settings frozen,
        // its temporary secrets kept), checkpoints forced.
        spoiled_ = spoiled_ || duckdb::ValidChecker::IsInvalidated(instance)
                   || fs.SubSystemIsDisabled("LocalFileSystem")
                   || fs.DirectoryExists(defaults_["temp_directory"])
                   || config.options.force_checkpoint;
        for (const std::string &system : fs.ListSubSystems()) {
            spoiled_ = spoiled_ || fs.SubSystemIsDisabled(system);
        }
        try {
            duckdb::SecretManager::Get(instance).ResetPersistentSecretPath();
        } catch (const std::exception &) {
            spoiled_ = true;
        }
        for (const auto &setting : read_settings(connection)) {
            // An extension's setting that is new here is at the extension's default.
            const auto known = defaults_.emplace(setting).first;
            if (known->second != setting.second) {
                reset(connection, setting.first, known->second);
            }
        }
        // What duckdb_settings() does not show.
        if (!config.options.checkpoint_on_shutdown) {
            run(connection, "PRAGMA enable_checkpoint_on_shutdown");
        }
        run(connection, "CALL truncate_duckdb_logs()");
        duckdb::ExternalFileCache &files = duckdb::ExternalFileCache::Get(instance);
        if (files.IsEnabled() && !files.GetCachedFileInformation().empty()) {
            files.SetEnabled(false);  // forgets what the step read
            files.SetEnabled(true);
        }
        for (const auto &database : duckdb::DatabaseManager::Get(instance).GetDatabases()) {
            if (!database->IsSystem() && !database->IsTemporary() && database->GetName() != name) {
                run(connection,
                    "DETACH " + KeywordHelper::WriteOptionallyQuoted(database->GetName()));
            }
        }
    }

    // Puts the global setting `name` back to `value`: RESET GLOBAL, else SET GLOBAL (which
    // temp_file_encryption needs); spoils the instance when neither does.
    void reset(duckdb::Connection &connection, const std::string &name, const std::string &value) {
        const std::string option = KeywordHelper::WriteOptionallyQuoted(name);
        (void)connection.Query("RESET GLOBAL " + option);
        if (read_settings(connection)[name] != value) {
            (void)connection.Query("SET GLOBAL " + option + " = "
                                   + KeywordHelper::WriteQuoted(value));
        }
        spoiled_ = spoiled_ || read_settings(connection)[name] != value;
    }

    Kept kind_;
    duckdb::DuckDB db_;
    Settings defaults_;
    bool spoiled_ = false;
};

namespace {

// The idle instances of each kind. A child forked meanwhile starts with none.
struct Pools {
    std::mutex mutex;
    std::vector<std::unique_ptr<KeptInstance>> idle[2];
};
Pools *g_pools = new Pools;  // never destroyed: threads may use it at exit

const int g_fork_handlers = pthread_atfork(
    [] { g_pools->mutex.lock(); }, [] { g_pools->mutex.unlock(); }, [] { g_pools = new Pools; });

std::unique_ptr<KeptInstance> take(Kept kind) {
    {
        const std::lock_guard<std::mutex> lock(g_pools->mutex);
        auto &idle = g_pools->idle[static_cast<int>(kind)];
        if (!idle.empty()) {
            std::unique_ptr<KeptInstance> instance = std::move(idle.back());
            idle.pop_back();
            return instance;
        }
    }
    return std::make_unique<KeptInstance>(kind);
}

// Keeps `instance` for later calls, or drops it (closing what it holds) when it is spoiled.
void give_back(std::unique_ptr<KeptInstance> instance) {
    if (!instance->spoiled()) {
        const std::lock_guard<std::mutex> lock(g_pools->mutex);
        g_pools->idle[static_cast<int>(instance->kind())].push_back(std::move(instance));
    }
}

}  // namespace

KeptDatabase::KeptDatabase(const std::string &path, Kept kind) : path_(path), kind_(kind) {}

KeptDatabase::~KeptDatabase() = default;

duckdb::Connection &KeptDatabase::open() {
    if (!instance_) {
        instance_ = take(kind_);
        name_ = duckdb::AttachedDatabase::ExtractDatabaseName(
            path_, duckdb::FileSystem::GetFileSystem(*instance_->db().instance));
    }
    duckdb::Connection setup(instance_->db());
    run(setup, "ATTACH " + KeywordHelper::WriteQuoted(path_) + " AS "
                   + KeywordHelper::WriteOptionallyQuoted(name_));
    attached_ = true;
    set_default(setup, name_);
    run(setup, "DETACH " + kIdle);
    instance_->spill_beside(path_, setup);
    connection_.emplace(instance_->db());
    return *connection_;
}

void KeptDatabase::close() noexcept {
    if (connection_ && connection_->HasActiveTransaction()) {
        (void)connection_->Query("ROLLBACK");
    }
    connection_.reset();  // with it go what is the connection's own: local settings, USE,
                          // variables, prepared statements, temporary tables, views and macros
    if (attached_) {
        attached_ = false;
        instance_->put_back(name_);
    }
    if (instance_) {
        give_back(std::move(instance_));
    }
}

}  // namespace tarnwell::sqlstore_module
