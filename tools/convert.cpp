// SPDX-License-Identifier: MIT
// convert.cpp -- docx-tools convert: many documents converted on worker processes.
//
// The parent lists the inputs and hands them out one at a time to --jobs
// worker processes, each joined to it by a socket pair. A worker converts
// through the library and writes the output file itself (--out-dir) or sends
// the text back (--jsonl). A worker that crashes, runs past --timeout (it is
// killed) or out of memory (--max-memory) costs its one file; a new worker
// takes its place.
#include "convert.h"

#include <cstdio>

#ifdef _WIN32

int docx_tools::convert(const args &) {
    std::fputs("docx-tools: convert is not supported on this platform\n", stderr);
    return 1;
}

#else

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrimel_docx.h"

namespace docx_tools {
namespace {

namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

// MARK: - Options

enum class call { content, tables, info };

struct format {
    const char *name;
    const char *extension;
    call what;
    int content_format;  // of docx_content
};

constexpr format FORMATS[] = {
    {"gfm", ".md", call::content, 2},     {"markdown", ".md", call::content, 0},
    {"plain", ".txt", call::content, 1},  {"text", ".txt", call::content, 3},
    {"tables", ".json", call::tables, 0}, {"info", ".json", call::info, 0},
};

struct options {
    std::vector<std::string> inputs;
    bool recursive = false;
    bool resume = false;
    const format *to = &FORMATS[0];
    std::optional<fs::path> out_dir;
    std::optional<std::string> jsonl;
    long jobs = sysconf(_SC_NPROCESSORS_ONLN);
    double timeout = 0;  // seconds; 0: none
    unsigned long max_memory_mb = 0;
};

template <typename T>
T number(std::string_view name, const std::string &value, T min) {
    T n{};
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || end != value.data() + value.size() || !(n >= min))
        throw usage_error{std::string(name) + " needs a number, not '" + value + "'"};
    return n;
}

const format *find_format(const std::string &name) {
    for (const format &f : FORMATS)
        if (name == f.name) return &f;
    throw usage_error{"unknown format " + name + " (gfm, markdown, plain, text, tables or info)"};
}

options parse_options(const args &a) {
    options o;
    o.inputs = a.positional;
    o.recursive = a.has("--recursive");
    o.resume = a.has("--resume");
    if (auto to = a.value("--to")) o.to = find_format(*to);
    if (auto dir = a.value("--out-dir")) o.out_dir = *dir;
    o.jsonl = a.value("--jsonl");
    if (auto jobs = a.value("--jobs")) o.jobs = number<long>("--jobs", *jobs, 1);
    if (auto timeout = a.value("--timeout")) o.timeout = number<double>("--timeout", *timeout, 0.0);
    if (auto mb = a.value("--max-memory"))
        o.max_memory_mb = number<unsigned long>("--max-memory", *mb, 1);
    if (o.inputs.empty()) throw usage_error{"convert needs at least one INPUT"};
    if (o.out_dir.has_value() == o.jsonl.has_value())
        throw usage_error{"convert needs one of --out-dir DIR and --jsonl FILE"};
    if (o.resume && !o.out_dir) throw usage_error{"--resume needs --out-dir"};
    return o;
}

// MARK: - Inputs

struct job {
    std::string input;
    std::string output;  // the file to write; empty for --jsonl
    uintmax_t bytes;
};

bool is_docx(const fs::path &p) {
    std::string ext = p.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext == ".docx";
}

// The .docx files of a folder (and its subfolders with -r), sorted.
std::vector<fs::path> docx_files_in(const fs::path &folder, bool recursive) {
    std::vector<fs::path> found;
    auto take = [&](const fs::directory_entry &e) {
        std::error_code ec;
        if (e.is_regular_file(ec) && is_docx(e.path())) found.push_back(e.path());
    };
    constexpr auto opts = fs::directory_options::skip_permission_denied;
    if (recursive)
        for (const auto &e : fs::recursive_directory_iterator(folder, opts)) take(e);
    else
        for (const auto &e : fs::directory_iterator(folder, opts)) take(e);
    std::sort(found.begin(), found.end());
    return found;
}

job make_job(const fs::path &input, const fs::path &relative, const options &o) {
    std::error_code ec;
    uintmax_t bytes = fs::file_size(input, ec);
    job j{input.string(), "", ec ? 0 : bytes};
    if (o.out_dir) j.output = (*o.out_dir / relative).replace_extension(o.to->extension).string();
    return j;
}

// An output newer than its input is up to date.
bool up_to_date(const job &j) {
    std::error_code ec1, ec2;
    auto out = fs::last_write_time(j.output, ec1), in = fs::last_write_time(j.input, ec2);
    return !ec1 && !ec2 && out > in;
}

// Folders mirror into the output folder below it; a file lands in it by its
// name. A path that is neither is still a job: opening it says what is wrong.
std::vector<job> list_jobs(const options &o, size_t *up_to_date_count) {
    std::vector<job> jobs;
    for (const std::string &input : o.inputs) {
        std::error_code ec;
        if (fs::is_directory(input, ec)) {
            for (const fs::path &p : docx_files_in(input, o.recursive))
                jobs.push_back(make_job(p, p.lexically_relative(input), o));
        } else {
            jobs.push_back(make_job(input, fs::path(input).filename(), o));
        }
    }
    if (o.resume) {
        auto fresh = std::remove_if(jobs.begin(), jobs.end(), up_to_date);
        *up_to_date_count = static_cast<size_t>(jobs.end() - fresh);
        jobs.erase(fresh, jobs.end());
    }
    return jobs;
}

// MARK: - Messages between parent and workers

// Each message is a 4-byte length and that many bytes. A request holds the
// input path, a NUL and the output path; a reply a status byte (OK or FAILED)
// and the output text or the error message.
constexpr char OK = 'y', FAILED = 'n';

bool write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool read_all(int fd, char *p, size_t n) {
    while (n > 0) {
        ssize_t r = ::read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// A message of the parts joined, with its length in front: it goes out in one
// write, so that the other side wakes up once.
std::string framed(std::initializer_list<std::string_view> parts) {
    uint32_t n = 0;
    for (std::string_view p : parts) n += static_cast<uint32_t>(p.size());
    std::string message(reinterpret_cast<const char *>(&n), sizeof n);
    message.reserve(sizeof n + n);
    for (std::string_view p : parts) message.append(p);
    return message;
}

bool send_message(int fd, const std::string &message) {
    return write_all(fd, message.data(), message.size());
}

bool receive_message(int fd, std::string *message) {
    uint32_t n = 0;
    if (!read_all(fd, reinterpret_cast<char *>(&n), sizeof n)) return false;
    message->resize(n);
    return read_all(fd, message->data(), n);
}

// MARK: - Worker

// Where worker `pid` writes an output before renaming it into place.
std::string temp_name(const std::string &output, pid_t pid) {
    return output + ".tmp" + std::to_string(pid);
}

// Writes beside the output and renames into place: a reader never sees half a
// file, and a failure leaves what was there.
std::string write_output(const std::string &path, std::string_view text) {
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    std::string temp = temp_name(path, getpid());
    FILE *f = std::fopen(temp.c_str(), "wb");
    bool ok = f && std::fwrite(text.data(), 1, text.size(), f) == text.size();
    int saved = errno;
    ok = f && std::fclose(f) == 0 && ok;
    if (ok && std::rename(temp.c_str(), path.c_str()) == 0) return "";
    saved = errno ? errno : saved;
    std::remove(temp.c_str());
    return "cannot write output: " + path + " (" + std::strerror(saved) + ")";
}

const char *render(int handle, const format &to) {
    switch (to.what) {
        case call::content:
            return docx_content(handle, to.content_format);
        case call::tables:
            return docx_tables(handle);
        case call::info:
            return docx_info(handle);
    }
    return nullptr;
}

std::string failure(std::string_view message) {
    return framed({{&FAILED, 1}, message});
}

// The reply for one request: the text for --jsonl, nothing once the file is
// written, or the failure.
std::string convert_one(const std::string &input, const std::string &output, const format &to) {
    int h = docx_open(input.c_str());
    if (h < 0) return failure(docx_last_error());
    const char *text = render(h, to);
    std::string reply;
    if (!text) {
        reply = failure(docx_last_error());
    } else if (output.empty()) {
        reply = framed({{&OK, 1}, text});
    } else {
        std::string error = write_output(
            output, to.what == call::content ? std::string_view(text) : std::string(text) + "\n");
        reply = error.empty() ? framed({{&OK, 1}}) : failure(error);
    }
    docx_close(h);
    return reply;
}

// Test-only hooks for the fault tests: a worker hangs on, or aborts on, a file
// whose path holds the value of DOCX_TOOLS_TEST_HANG or DOCX_TOOLS_TEST_CRASH.
void test_faults(const std::string &input) {
    auto hits = [&](const char *variable) {
        const char *v = std::getenv(variable);
        return v && *v && input.find(v) != std::string::npos;
    };
    if (hits("DOCX_TOOLS_TEST_CRASH")) std::abort();
    if (hits("DOCX_TOOLS_TEST_HANG"))
        for (;;) pause();
}

[[noreturn]] void worker_main(int fd, const options &o) {
    if (o.max_memory_mb) {
        rlim_t limit = static_cast<rlim_t>(o.max_memory_mb) << 20;
        rlimit r{limit, limit};
        setrlimit(RLIMIT_AS, &r);
    }
    std::string request;
    while (receive_message(fd, &request)) {
        size_t nul = request.find('\0');
        std::string input = request.substr(0, nul), output = request.substr(nul + 1);
        test_faults(input);
        std::string reply;
        try {
            reply = convert_one(input, output, *o.to);
        } catch (const std::bad_alloc &) {
            reply = failure("out of memory");
        }
        if (!send_message(fd, reply)) break;
    }
    // _exit: the parent's buffered output, copied by fork, is the parent's to write.
    _exit(0);
}

// MARK: - Parent

// Files a worker holds at once: the next one is there as it finishes one, so
// that it never waits for the parent to be scheduled.
constexpr size_t HELD = 2;

struct worker {
    pid_t pid = -1;
    int fd = -1;
    std::deque<size_t> jobs;     // the indexes of its files, the first one in work
    steady::time_point started;  // when it began the first one
};

struct result {
    bool ok;
    std::string text;  // output (--jsonl) or error message
    double ms;
};

class pool {
  public:
    pool(const options &o, size_t size) : o_(o), workers_(size) {}
    ~pool() {
        for (worker &w : workers_) stop(w, 0);
    }
    pool(const pool &) = delete;
    pool &operator=(const pool &) = delete;

    std::vector<worker> &workers() { return workers_; }

    // Starts the worker when it is not running and hands it a file; false
    // when the worker is gone (or could not start).
    bool send(worker &w, size_t index, const job &j) {
        if (w.jobs.empty()) w.started = steady::now();
        w.jobs.push_back(index);
        return (w.pid >= 0 || spawn(w)) && send_message(w.fd, framed({j.input, {"", 1}, j.output}));
    }

    // The reply for the worker's first file, which it is then done with;
    // nothing when the worker is gone.
    std::optional<result> receive(worker &w) {
        std::string reply;
        if (!receive_message(w.fd, &reply) || reply.empty()) return std::nullopt;
        result r{reply[0] == OK, reply.substr(1), elapsed_ms(w)};
        w.jobs.pop_front();
        w.started = steady::now();
        return r;
    }

    // Ends the worker (with `signal`, or it is gone already) and fails its
    // first file, `j`, with `message` or how the worker ended; whatever it
    // was writing goes too.
    result end(worker &w, const job &j, int signal, std::string message) {
        double ms = elapsed_ms(w);
        pid_t pid = w.pid;
        int status = stop(w, signal);
        if (pid < 0) return result{false, "cannot start a worker process", ms};
        if (!j.output.empty()) std::remove(temp_name(j.output, pid).c_str());
        if (message.empty())
            message = WIFSIGNALED(status)
                          ? "worker crashed (signal " + std::to_string(WTERMSIG(status)) + ")"
                          : "worker exited (status " + std::to_string(WEXITSTATUS(status)) + ")";
        return result{false, message, ms};
    }

  private:
    const options &o_;
    std::vector<worker> workers_;

    static double elapsed_ms(const worker &w) {
        return std::chrono::duration<double, std::milli>(steady::now() - w.started).count();
    }

    bool spawn(worker &w) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
        pid_t pid = fork();
        if (pid < 0) {
            close(sv[0]);
            close(sv[1]);
            return false;
        }
        if (pid == 0) {
            // The other workers' sockets stay with the parent: a worker holding
            // one would keep that worker from seeing the parent go.
            for (const worker &other : workers_)
                if (other.fd >= 0) close(other.fd);
            close(sv[0]);
            worker_main(sv[1], o_);
        }
        close(sv[1]);
        w.pid = pid;
        w.fd = sv[0];
        return true;
    }

    // Ends the worker (with `signal`, or by closing its socket), reaps it and
    // leaves the slot empty; returns its wait status.
    static int stop(worker &w, int signal) {
        int status = 0;
        if (w.pid >= 0) {
            if (signal) kill(w.pid, signal);
            close(w.fd);
            while (waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        w = worker{};
        return status;
    }
};

// MARK: - Reporting

std::string json_string(std::string_view s) {
    return nlohmann::json(std::string(s))
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// One line of --jsonl: tables and info output is JSON already and goes in as it is.
std::string record(const job &j, const result &r, const format &to) {
    char numbers[96];
    std::snprintf(numbers, sizeof numbers, ",\"bytes\":%ju,\"ms\":%.3f,\"output\":", j.bytes, r.ms);
    std::string line = "{\"path\":" + json_string(j.input) +
                       ",\"ok\":" + (r.ok ? "true" : "false") +
                       ",\"error\":" + (r.ok ? "null" : json_string(r.text)) + numbers;
    if (!r.ok)
        line += "null";
    else if (to.what == call::content)
        line += json_string(r.text);
    else
        line += r.text;
    return line + "}\n";
}

// The progress line, on a terminal only, redrawn a few times a second.
class progress {
  public:
    explicit progress(size_t total) : total_(total), shown_(isatty(STDERR_FILENO) != 0) {}

    void update(size_t done, size_t failed, bool force = false) {
        auto now = steady::now();
        if (!shown_ || (!force && now - drawn_ < std::chrono::milliseconds(200))) return;
        drawn_ = now;
        double s = std::chrono::duration<double>(now - start_).count();
        double rate = s > 0 ? static_cast<double>(done) / s : 0;
        double eta = rate > 0 ? static_cast<double>(total_ - done) / rate : 0;
        std::fprintf(stderr, "\r\033[K%zu/%zu files, %.1f files/s, %zu failed, ETA %.0f s", done,
                     total_, rate, failed, std::ceil(eta));
        std::fflush(stderr);
    }

    // Clears the line before other output on standard error.
    void clear() {
        if (shown_) std::fputs("\r\033[K", stderr);
    }

    double seconds() const { return std::chrono::duration<double>(steady::now() - start_).count(); }

  private:
    size_t total_;
    bool shown_;
    steady::time_point start_ = steady::now(), drawn_{};
};

// MARK: - The batch

struct batch {
    const options &o;
    const std::vector<job> &jobs;
    FILE *jsonl;
    progress bar;
    size_t done = 0, failed = 0;

    void report(const job &j, const result &r) {
        ++done;
        if (jsonl) std::fputs(record(j, r, *o.to).c_str(), jsonl);
        if (!r.ok) {
            ++failed;
            bar.clear();
            std::fprintf(stderr, "docx-tools: %s: %s\n", j.input.c_str(), r.text.c_str());
        }
        bar.update(done, failed, !r.ok);
    }

    // How long poll may wait: until the first deadline, or the next redraw.
    int wait_ms(const std::vector<worker> &workers) const {
        int wait = 200;
        if (o.timeout <= 0) return wait;
        auto now = steady::now();
        for (const worker &w : workers) {
            if (w.jobs.empty()) continue;
            auto left = w.started + std::chrono::duration<double>(o.timeout) - now;
            wait =
                std::min(wait, static_cast<int>(std::max<long long>(
                                   0, std::chrono::ceil<std::chrono::milliseconds>(left).count())));
        }
        return wait;
    }

    // Files taken back from a worker that ended before it began them come first.
    std::deque<size_t> again{};
    size_t next = 0;

    std::optional<size_t> take() {
        if (!again.empty()) {
            size_t i = again.front();
            again.pop_front();
            return i;
        }
        if (next < jobs.size()) return next++;
        return std::nullopt;
    }

    // The worker's first file fails; the others go to the next workers.
    void lose(pool &p, worker &w, int signal, std::string message = "") {
        size_t first = w.jobs.front();
        again.insert(again.end(), w.jobs.begin() + 1, w.jobs.end());
        report(jobs[first], p.end(w, jobs[first], signal, std::move(message)));
    }

    void hand_out(pool &p) {
        for (worker &w : p.workers()) {
            while (w.jobs.size() < HELD) {
                std::optional<size_t> i = take();
                if (!i) break;
                if (!p.send(w, *i, jobs[*i])) lose(p, w, 0);
            }
        }
    }

    void run(pool &p) {
        std::vector<pollfd> fds;
        while (done < jobs.size()) {
            hand_out(p);
            fds.clear();
            for (const worker &w : p.workers())
                if (!w.jobs.empty()) fds.push_back({w.fd, POLLIN, 0});
            if (fds.empty()) continue;
            if (poll(fds.data(), fds.size(), wait_ms(p.workers())) < 0 && errno != EINTR) break;
            collect(p, fds);
            bar.update(done, failed);
        }
    }

    void collect(pool &p, const std::vector<pollfd> &fds) {
        auto now = steady::now();
        for (worker &w : p.workers()) {
            if (w.jobs.empty()) continue;
            auto ready =
                std::find_if(fds.begin(), fds.end(), [&](const pollfd &f) { return f.fd == w.fd; });
            if (ready != fds.end() && ready->revents) {
                size_t first = w.jobs.front();
                if (std::optional<result> r = p.receive(w))
                    report(jobs[first], *r);
                else
                    lose(p, w, 0);
            } else if (o.timeout > 0 &&
                       now - w.started >= std::chrono::duration<double>(o.timeout)) {
                char message[64];
                std::snprintf(message, sizeof message, "timeout after %g s", o.timeout);
                lose(p, w, SIGKILL, message);
            }
        }
    }
};

FILE *open_jsonl(const std::string &name) {
    if (name == "-") return stdout;
    return std::fopen(name.c_str(), "w");
}

}  // namespace

int convert(const args &a) {
    options o = parse_options(a);
    size_t skipped = 0;
    std::vector<job> jobs = list_jobs(o, &skipped);
    FILE *jsonl = o.jsonl ? open_jsonl(*o.jsonl) : nullptr;
    if (o.jsonl && !jsonl) {
        std::fprintf(stderr, "docx-tools: cannot create output: %s (%s)\n", o.jsonl->c_str(),
                     std::strerror(errno));
        return 1;
    }
    // A worker that is gone shows as a failed write, not a signal.
    signal(SIGPIPE, SIG_IGN);
    batch b{o, jobs, jsonl, progress(jobs.size())};
    {
        pool p(o, std::min<size_t>(static_cast<size_t>(o.jobs), std::max<size_t>(jobs.size(), 1)));
        b.run(p);
    }
    b.bar.clear();
    bool written =
        !jsonl || (std::fflush(jsonl) == 0 && (jsonl == stdout || std::fclose(jsonl) == 0));
    std::fprintf(stderr, "converted %zu of %zu files in %.2f s (%zu failed", b.done - b.failed,
                 jobs.size(), b.bar.seconds(), b.failed);
    if (o.resume) std::fprintf(stderr, ", %zu up to date", skipped);
    std::fputs(")\n", stderr);
    if (!written) {
        std::fprintf(stderr, "docx-tools: cannot write %s\n", o.jsonl->c_str());
        return 1;
    }
    return b.failed == 0 ? 0 : 1;
}

}  // namespace docx_tools

#endif
