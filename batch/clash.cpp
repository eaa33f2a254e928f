// The clash check over a batch's plan: every path gets a key that is the
// same for the same file (its device and inode, or for a missing file its
// folder's and its name), and one sorted list of 16 bytes a path brings the
// paths of each file together.
#include "batch/clash.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "batch/names.h"
#include "sys/file_calls.h"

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

    Keys keys_of(const std::string& path)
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
        } else {
            keys.file = {.first = keys.folder, .name = keys.name};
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

namespace {

FileId id_of(const struct stat& status)
{
    return {.dev = status.st_dev,
            .ino = status.st_ino,
            .regular = S_ISREG(status.st_mode),
            .size = std::uint64_t(status.st_size),
            .mtime_ns = std::uint64_t(status.st_mtim.tv_sec) * 1000000000u + std::uint64_t(status.st_mtim.tv_nsec)};
}

}  // namespace

bool stat_look_up(const std::string& path, FileId& id)
{
    struct stat status;
    if (qm::stat_file(path.c_str(), &status) != 0) return false;
    id = id_of(status);
    return true;
}

FolderLookUp::~FolderLookUp()
{
    for (const Open& open : open_)
        if (open.fd >= 0) qm::close_file(open.fd);
}

bool FolderLookUp::operator()(const std::string& path, FileId& id)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return stat_look_up(path, id);
    const std::string_view name = std::string_view(path).substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return stat_look_up(path, id);
    const std::string_view folder = std::string_view(path).substr(0, slash == 0 ? 1 : slash);
    std::size_t at = 0;
    while (at < std::size(open_) && (open_[at].fd < 0 || open_[at].folder != folder)) ++at;
    if (at == std::size(open_)) {
        // The least recent gives way.
        at = std::size(open_) - 1;
        if (open_[at].fd >= 0) qm::close_file(open_[at].fd);
        open_[at].folder = folder;
        open_[at].fd = qm::open_file(open_[at].folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        // A folder that cannot be opened: the walk of the whole path says why.
        if (open_[at].fd < 0) return stat_look_up(path, id);
    }
    std::rotate(open_, open_ + at, open_ + at + 1);
    struct stat status;
    if (qm::stat_at(open_[0].fd, path.c_str() + slash + 1, &status) != 0) return false;
    id = id_of(status);
    return true;
}

namespace {

// One path of the plan, in the list that sorting brings into runs of the
// paths of one file: the file's key in 12 bytes (its inode and its device's
// number, or the hash of its name and its folder's number), and the job.
struct Entry {
    static constexpr std::uint32_t by_name = std::uint32_t(1) << 31;
    std::uint64_t first = 0;   // the inode, or the hash of the name
    std::uint32_t second = 0;  // the device's number, or by_name | the folder's
    std::uint32_t job = 0;     // the job's place, times 2, plus 1 for its table

    std::size_t place() const { return job >> 1; }
    bool is_table() const { return job & 1; }
    bool operator<(const Entry& other) const
    {
        return std::tie(first, second, job) < std::tie(other.first, other.second, other.job);
    }
};

// The last part of `path` normalised: a missing file's name in its folder.
std::string name_in_folder(const std::string& path)
{
    const std::string normal = is_normal(path) ? path : normalised_path(path);
    return normal.substr(normal.rfind('/') + 1);
}

// A clash, kept with the job it is said at and its place among that job's.
struct Clash {
    std::size_t job = 0;
    int order = 0;
    std::string text;
};

}  // namespace

std::vector<std::string> find_clashes(const std::vector<Job>& jobs, const std::string& joblog, const LookUp& look_up)
{
    FolderLookUp real;
    const LookUp look_up_real = [&real](const std::string& path, FileId& id) { return real(path, id); };
    KeyMaker keys(look_up ? look_up : look_up_real);
    StateFiles state(joblog, keys);
    const auto product = [&](std::size_t i) { return shown_name(jobs[i].product); };
    const auto table_of = [&](std::size_t i) {
        return "table " + shown_name(jobs[i].table) + " of product " + product(i);
    };
    const auto path_of = [&](const Entry& e) -> const std::string& {
        return e.is_table() ? jobs[e.place()].table : jobs[e.place()].product;
    };
    std::vector<Clash> clashes;

    // Every product and table as an entry; a batch holds fewer than 2^31
    // jobs. Devices get small numbers.
    std::vector<Entry> entries;
    entries.reserve(2 * jobs.size());
    std::unordered_map<std::uint64_t, std::uint32_t> devices;
    for (std::uint32_t kind = 0; kind < 2; ++kind) {
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            const Keys found = keys.keys_of(kind ? jobs[i].table : jobs[i].product);
            Entry e{.job = std::uint32_t(i << 1 | kind)};
            if (found.file.by_id) {
                e.first = found.file.second;
                e.second = devices.try_emplace(found.file.first, std::uint32_t(devices.size())).first->second;
            } else {
                e.first = std::hash<std::string_view>()(found.name);
                e.second = Entry::by_name | std::uint32_t(found.folder);
            }
            entries.push_back(e);
            if (const std::string* file = state.file_of(found)) {
                if (kind) clashes.push_back({i, 2, table_of(i) + " is the batch's file " + shown_name(*file)});
                else clashes.push_back({i, 0, "product " + product(i) + " is the batch's file " + shown_name(*file)});
            }
        }
    }
    std::sort(entries.begin(), entries.end());
    // Missing files with one key may still have other names: their runs are
    // sorted by name, keeping the jobs' order for each name.
    const auto same_key = [](const Entry& a, const Entry& b) { return a.first == b.first && a.second == b.second; };
    for (auto run = entries.begin(); run != entries.end();) {
        auto end = run + 1;
        while (end != entries.end() && same_key(*run, *end)) ++end;
        if (end - run > 1 && (run->second & Entry::by_name))
            std::stable_sort(run, end, [&](const Entry& a, const Entry& b) {
                return name_in_folder(path_of(a)) < name_in_folder(path_of(b));
            });
        run = end;
    }
    const auto same_file = [&](const Entry& a, const Entry& b) {
        return same_key(a, b) &&
            (!(a.second & Entry::by_name) || name_in_folder(path_of(a)) == name_in_folder(path_of(b)));
    };
    // Calls `each(begin, end)` for the entries of each file, in their order.
    const auto for_each_file = [&](const auto& each) {
        for (auto file = entries.begin(); file != entries.end();) {
            auto end = file + 1;
            while (end != entries.end() && same_file(*file, *end)) ++end;
            each(file, end);
            file = end;
        }
    };

    // Each job's product file, by its number in the order of the files.
    std::vector<std::uint32_t> product_file(jobs.size());
    std::uint32_t number = 0;
    for_each_file([&](auto begin, auto end) {
        for (auto e = begin; e != end; ++e)
            if (!e->is_table()) product_file[e->place()] = number;
        ++number;
    });
    // In each file's run the jobs come in order: the first product job is
    // the one a table that is this file is said to be, and the first table
    // job is the one a later job with another product clashes with.
    for_each_file([&](auto begin, auto end) {
        constexpr std::size_t none = std::size_t(-1);
        std::size_t first_product = none, first_table = none;
        for (auto e = begin; e != end; ++e) {
            const std::size_t i = e->place();
            if (!e->is_table()) {
                if (first_product == none) first_product = i;
                continue;
            }
            if (first_table == none) first_table = i;
            else if (product_file[first_table] != product_file[i])
                clashes.push_back({i, 3,
                                   "products " + product(first_table) + " and " + product(i) + " would both write " +
                                       shown_name(jobs[i].table)});
        }
        if (first_product == none) return;
        for (auto e = begin; e != end; ++e)
            if (e->is_table())
                clashes.push_back({e->place(), 1, table_of(e->place()) + " is the product " + product(first_product)});
    });

    std::stable_sort(clashes.begin(), clashes.end(), [](const Clash& a, const Clash& b) {
        return std::tie(a.job, a.order) < std::tie(b.job, b.order);
    });
    std::vector<std::string> texts;
    texts.reserve(clashes.size());
    for (Clash& clash : clashes) texts.push_back(std::move(clash.text));
    return texts;
}

}  // namespace qmb
