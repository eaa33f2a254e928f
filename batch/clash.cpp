// The clash check over a batch's plan: every path gets a key that is the
// same for the same file (its device and inode, or for a missing file its
// folder's and its name), and hash maps find the clashes in one pass.
#include "batch/clash.h"

#include <sys/stat.h>

#include <cstdint>
#include <deque>
#include <unordered_map>
#include <utility>

#include "batch/names.h"
#include "textio/file_calls.h"

namespace qmb {

namespace {

// The key of a file: its device and inode when it exists; else its folder's
// number (see KeyMaker) and its name in that folder.
struct FileKey {
    bool by_id = false;
    std::uint64_t first = 0, second = 0;
    std::string_view name;
    bool operator==(const FileKey&) const = default;
};

struct FileKeyHash {
    std::size_t operator()(const FileKey& key) const noexcept
    {
        std::size_t hash = std::hash<std::string_view>()(key.name) ^ std::size_t(key.by_id);
        for (const std::uint64_t part : {key.first, key.second})
            hash ^= std::size_t(part) * 0x9e3779b97f4a7c15u + (hash << 6) + (hash >> 2);
        return hash;
    }
};

struct PairHash {
    std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& id) const noexcept
    {
        return std::size_t(id.first * 0x9e3779b97f4a7c15u ^ id.second);
    }
};

// A value for every file, found by its key: the files that exist by their
// device and inode alone (the smaller entries), the others by their key.
template <typename Value>
class FileMap {
public:
    void reserve(std::size_t files) { by_id_.reserve(files); }

    Value& operator[](const FileKey& key)
    {
        if (key.by_id) return by_id_[{key.first, key.second}];
        return by_name_[key];
    }

private:
    std::unordered_map<std::pair<std::uint64_t, std::uint64_t>, Value, PairHash> by_id_;
    std::unordered_map<FileKey, Value, FileKeyHash> by_name_;
};

// Where a path stands: its file's key, its folder's number and its name.
struct Keys {
    FileKey file;
    std::size_t folder = 0;
    std::string_view name;
};

// Whether `path` is as normalised_path gives it.
bool is_normal(std::string_view path)
{
    if (path == "/") return true;
    if (path.empty() || path.back() == '/') return false;
    if (path[0] == '/') path.remove_prefix(1);
    while (true) {
        const std::size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string_view::npos) return true;
        path.remove_prefix(slash + 1);
    }
}

// Makes the keys of paths. Folders get numbers: one number for every folder
// that exists (by its device and inode), and one for every other normalised
// path. The keys view the paths they are made from, which must outlive them.
class KeyMaker {
public:
    explicit KeyMaker(const LookUp& look_up) : look_up_(look_up) {}

    Keys keys_of(const std::string& path, FileId* found = nullptr)
    {
        std::string_view normal = path;
        if (!is_normal(path)) normal = normals_.emplace_back(normalised_path(path));
        const std::size_t slash = normal.rfind('/');
        Keys keys;
        if (slash == std::string_view::npos) {
            keys.folder = folder_number(".");
            keys.name = normal;
        } else {
            keys.folder = folder_number(slash == 0 ? std::string_view("/") : normal.substr(0, slash));
            keys.name = normal.substr(slash + 1);
        }
        FileId id;
        if (look_up_(path, id)) {
            keys.file = {.by_id = true, .first = std::uint64_t(id.dev), .second = std::uint64_t(id.ino)};
            if (found) *found = id;
        } else {
            keys.file = {.first = keys.folder, .name = keys.name};
            if (found) *found = FileId{};
        }
        return keys;
    }

private:
    std::size_t folder_number(std::string_view folder)
    {
        if (last_folder_.data() && folder == last_folder_) return last_number_;
        auto [at, added] = folders_.try_emplace(folder, 0);
        if (added) {
            FileId id;
            if (look_up_(std::string(folder), id)) {
                const auto [known, new_id] = ids_.try_emplace({std::uint64_t(id.dev), std::uint64_t(id.ino)}, count_);
                if (new_id) ++count_;
                at->second = known->second;
            } else {
                at->second = count_++;
            }
        }
        last_folder_ = folder;
        last_number_ = at->second;
        return last_number_;
    }

    const LookUp& look_up_;
    std::deque<std::string> normals_;  // the paths that were not normalised, normalised
    std::unordered_map<std::string_view, std::size_t> folders_;
    std::unordered_map<std::pair<std::uint64_t, std::uint64_t>, std::size_t, PairHash> ids_;
    std::size_t count_ = 0;
    std::string_view last_folder_;
    std::size_t last_number_ = 0;
};

// The batch's own files: those of state_file_paths that exist, by id, and
// every name in the job log's folder that is the job log's or starts with
// it and a dot.
class StateFiles {
public:
    StateFiles(const std::string& joblog, KeyMaker& keys)
        : joblog_(normalised_path(joblog)), paths_(state_file_paths(joblog))
    {
        const std::size_t slash = joblog_.rfind('/');
        folder_path_ = slash == std::string::npos ? "" : joblog_.substr(0, slash + 1);
        const Keys log = keys.keys_of(joblog_);
        folder_ = log.folder;
        name_ = log.name;
        for (const std::string& path : paths_) {
            const Keys state = keys.keys_of(path);
            if (state.file.by_id) by_id_.try_emplace(state.file, &path);
        }
    }

    // The batch's file that `keys` name, or null.
    const std::string* file_of(const Keys& keys)
    {
        const std::string_view name = keys.name;
        if (keys.folder == folder_ && name.substr(0, name_.size()) == name_ &&
            (name.size() == name_.size() || name[name_.size()] == '.')) {
            found_ = folder_path_ + std::string(name);
            return &found_;
        }
        if (!keys.file.by_id || by_id_.empty()) return nullptr;
        const auto at = by_id_.find(keys.file);
        return at == by_id_.end() ? nullptr : at->second;
    }

private:
    std::string joblog_;
    std::vector<std::string> paths_;
    std::string folder_path_, found_;
    std::size_t folder_ = 0;
    std::string_view name_;
    std::unordered_map<FileKey, const std::string*, FileKeyHash> by_id_;
};

}  // namespace

bool stat_look_up(const std::string& path, FileId& id)
{
    struct stat status;
    if (qm::stat_file(path.c_str(), &status) != 0) return false;
    id = {.dev = status.st_dev,
          .ino = status.st_ino,
          .regular = S_ISREG(status.st_mode),
          .size = std::uint64_t(status.st_size),
          .mtime_ns = std::uint64_t(status.st_mtim.tv_sec) * 1000000000u + std::uint64_t(status.st_mtim.tv_nsec)};
    return true;
}

std::vector<std::string> find_clashes(const std::vector<Job>& jobs, const std::string& joblog, const LookUp& look_up,
                                      JobFiles* found)
{
    if (found) {
        found->products.assign(jobs.size(), FileId{});
        found->tables.assign(jobs.size(), FileId{});
    }
    KeyMaker keys(look_up);
    StateFiles state(joblog, keys);
    // For every file: the first job whose product it is, and the first
    // whose table it is (a batch holds fewer than 2^32 jobs).
    constexpr std::uint32_t none = std::uint32_t(-1);
    struct Users {
        std::uint32_t product = none, table = none;
    };
    FileMap<Users> users;
    users.reserve(2 * jobs.size());
    std::vector<std::string> clashes;
    const auto product = [&](std::size_t i) { return shown_name(jobs[i].product); };
    const auto table_of = [&](std::size_t i) {
        return "table " + shown_name(jobs[i].table) + " of product " + product(i);
    };
    // Each product's file as its entry in `users`: the same entry for the
    // same file. The products that are the batch's files, by job, are said in
    // job order below.
    std::vector<const Users*> products;
    products.reserve(jobs.size());
    std::vector<std::pair<std::size_t, std::string>> own_products;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const Keys keys_of_product = keys.keys_of(jobs[i].product, found ? &found->products[i] : nullptr);
        if (const std::string* state_file = state.file_of(keys_of_product))
            own_products.emplace_back(i, "product " + product(i) + " is the batch's file " + shown_name(*state_file));
        Users& file = users[keys_of_product.file];
        if (file.product == none) file.product = std::uint32_t(i);
        products.push_back(&file);
    }
    auto own_product = own_products.begin();
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const Keys table = keys.keys_of(jobs[i].table, found ? &found->tables[i] : nullptr);
        Users& file = users[table.file];
        if (own_product != own_products.end() && own_product->first == i)
            clashes.push_back(std::move((own_product++)->second));
        if (file.product != none) clashes.push_back(table_of(i) + " is the product " + product(file.product));
        if (const std::string* state_file = state.file_of(table))
            clashes.push_back(table_of(i) + " is the batch's file " + shown_name(*state_file));
        if (file.table == none) file.table = std::uint32_t(i);
        else if (products[file.table] != products[i])
            clashes.push_back("products " + product(file.table) + " and " + product(i) + " would both write " +
                              shown_name(jobs[i].table));
    }
    return clashes;
}

}  // namespace qmb
