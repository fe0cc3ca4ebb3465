// SPDX-License-Identifier: MIT
// write.cpp -- writing ZIP archives: parts deflated whole by libdeflate and
// handed to libzip as compressed data, entries of other archives copied with
// their compressed bytes, and the file renamed into place only when complete
// (or a device or pipe written straight).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "api.h"
#include "os.h"
#include "zip/archive.h"
#include "zip/zip.h"

namespace {

using deflater_owner =
    std::unique_ptr<libdeflate_compressor, docx_c_deleter<libdeflate_free_compressor>>;
using file_owner = std::unique_ptr<FILE, docx_c_deleter<std::fclose>>;

constexpr int DEFLATE_LEVEL = 6;

// MARK: - Output file

// Where libzip puts the archive while zip_close writes it. A step that fails
// leaves errno saying why.
class output_sink {
  public:
    virtual ~output_sink() = default;
    virtual bool begin() = 0;
    virtual bool write(const void *data, size_t len) = 0;
    virtual bool seek(zip_int64_t offset, int whence) = 0;
    virtual zip_int64_t tell() = 0;
    // The archive is complete: 0, else the libzip code of the step that failed.
    virtual int commit() = 0;
    virtual void discard() = 0;
};

// A regular file, new or replaced: the archive goes to a temporary file
// beside it, renamed over it only when complete; on failure the temporary
// file is removed, so the path keeps whatever it held. libzip's own file
// target writes through a 4 KiB stdio buffer, one system call per 4 KiB of
// pictures copied; this one buffers 1 MiB.
class staged_file final : public output_sink {
  public:
    explicit staged_file(docx_output_target target) : target_(std::move(target)) {}
    ~staged_file() override { discard(); }

    bool begin() override {
        static std::atomic<unsigned> counter{0};
        const char *path = target_.path.c_str();
        const size_t n = target_.path.size() + 32;
        docx_heap name(static_cast<char *>(docx_malloc(n)));
        if (!name) {
            errno = ENOMEM;
            return false;
        }
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::snprintf(name.get(), n, "%s.%lx%x.tmp", path, static_cast<unsigned long>(getpid()),
                          counter++);
            file_.reset(docx_create_new_file(name.get(), target_));
            if (file_) {
                tmp_path_ = std::move(name);
                // glibc takes the size only together with a buffer.
                if (!buffer_) buffer_.reset(static_cast<char *>(docx_malloc(BUFFER_SIZE)));
                if (buffer_) std::setvbuf(file_.get(), buffer_.get(), _IOFBF, BUFFER_SIZE);
                return true;
            }
            if (errno != EEXIST) break;
        }
        return false;
    }

    bool write(const void *data, size_t len) override {
        return std::fwrite(data, 1, len, file_.get()) == len;
    }

    bool seek(zip_int64_t offset, int whence) override {
        return fseeko(file_.get(), offset, whence) == 0;
    }

    zip_int64_t tell() override { return ftello(file_.get()); }

    int commit() override {
        const bool written = std::fclose(file_.release()) == 0;
        if (written && docx_replace_file(tmp_path_.get(), target_.path.c_str())) {
            tmp_path_.reset();
            return 0;
        }
        const int err = errno;
        discard();
        errno = err;
        return written ? ZIP_ER_RENAME : ZIP_ER_WRITE;
    }

    void discard() override {
        file_.reset();
        if (tmp_path_) std::remove(tmp_path_.get());
        tmp_path_.reset();
    }

  private:
    static constexpr size_t BUFFER_SIZE = size_t{1} << 20;

    docx_output_target target_;
    docx_heap tmp_path_;  // set while the temporary file exists
    docx_heap buffer_;    // outlives file_, which is declared after it
    file_owner file_;
};

// A device or a pipe, opened when the output is created, gets the archive
// whole once it is complete: libzip seeks back over what it wrote, and a
// pipe cannot.
class straight_output final : public output_sink {
  public:
    explicit straight_output(std::FILE *file) : file_(file) {}

    bool begin() override {
        discard();
        return true;
    }

    bool write(const void *data, size_t len) override {
        if (docx_buf_reserve(&image_, at_ + len + 1) != 0) {
            errno = ENOMEM;
            return false;
        }
        std::memcpy(image_.data + at_, data, len);
        at_ += len;
        image_.len = std::max(image_.len, at_);
        return true;
    }

    bool seek(zip_int64_t offset, int whence) override {
        const zip_int64_t base = whence == SEEK_SET   ? 0
                                 : whence == SEEK_CUR ? static_cast<zip_int64_t>(at_)
                                                      : static_cast<zip_int64_t>(image_.len);
        if (offset < -base || offset > static_cast<zip_int64_t>(image_.len) - base) {
            errno = EINVAL;
            return false;
        }
        at_ = static_cast<size_t>(base + offset);
        return true;
    }

    zip_int64_t tell() override { return static_cast<zip_int64_t>(at_); }

    int commit() override {
        const bool written = std::fwrite(image_.data, 1, image_.len, file_.get()) == image_.len;
        const int err = errno;
        const bool closed = std::fclose(file_.release()) == 0;
        if (!written) errno = err;
        return written && closed ? 0 : ZIP_ER_WRITE;
    }

    void discard() override {
        docx_buf_clear(&image_);
        at_ = 0;
    }

  private:
    file_owner file_;
    docx_buf image_;
    size_t at_ = 0;  // where the next bytes go
};

// The archive's target as libzip sees it: a source that is only written.
class output_file {
  public:
    explicit output_file(std::unique_ptr<output_sink> sink) : sink_(std::move(sink)) {
        zip_error_init(&error_);
    }
    ~output_file() { zip_error_fini(&error_); }
    output_file(const output_file &) = delete;
    output_file &operator=(const output_file &) = delete;

    static zip_int64_t callback(void *ud, void *data, zip_uint64_t len, zip_source_cmd_t cmd) {
        return static_cast<output_file *>(ud)->handle(data, len, cmd);
    }

  private:
    zip_int64_t fail(int code) {
        zip_error_set(&error_, code, errno);
        return -1;
    }

    zip_int64_t seek(void *data, zip_uint64_t len) {
        auto *args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &error_);
        if (!args) return -1;
        return sink_->seek(args->offset, args->whence) ? 0 : fail(ZIP_ER_SEEK);
    }

    zip_int64_t commit() {
        writing_ = false;
        const int code = sink_->commit();
        return code == 0 ? 0 : fail(code);
    }

    static bool needs_writing(zip_source_cmd_t cmd) {
        return cmd == ZIP_SOURCE_WRITE || cmd == ZIP_SOURCE_SEEK_WRITE ||
               cmd == ZIP_SOURCE_TELL_WRITE || cmd == ZIP_SOURCE_COMMIT_WRITE;
    }

    zip_int64_t handle(void *data, zip_uint64_t len, zip_source_cmd_t cmd) {
        if (needs_writing(cmd) && !writing_) return fail(ZIP_ER_INTERNAL);
        switch (cmd) {
            case ZIP_SOURCE_SUPPORTS:
                return ZIP_SOURCE_SUPPORTS_WRITABLE;
            case ZIP_SOURCE_STAT:  // how libzip learns that the archive is new
                zip_error_set(&error_, ZIP_ER_READ, ENOENT);
                return -1;
            case ZIP_SOURCE_BEGIN_WRITE:
                writing_ = sink_->begin();
                return writing_ ? 0 : fail(ZIP_ER_TMPOPEN);
            case ZIP_SOURCE_WRITE:
                return sink_->write(data, len) ? static_cast<zip_int64_t>(len) : fail(ZIP_ER_WRITE);
            case ZIP_SOURCE_SEEK_WRITE:
                return seek(data, len);
            case ZIP_SOURCE_TELL_WRITE: {
                zip_int64_t at = sink_->tell();
                return at >= 0 ? at : fail(ZIP_ER_TELL);
            }
            case ZIP_SOURCE_COMMIT_WRITE:
                return commit();
            case ZIP_SOURCE_ROLLBACK_WRITE:
                writing_ = false;
                sink_->discard();
                return 0;
            case ZIP_SOURCE_ERROR:
                return zip_error_to_data(&error_, data, len);
            case ZIP_SOURCE_FREE:
                delete this;
                return 0;
            default:  // ZIP_SOURCE_REMOVE too: what is at the path stays
                zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
                return -1;
        }
    }

    std::unique_ptr<output_sink> sink_;
    bool writing_ = false;  // between a successful begin and its commit or rollback
    zip_error_t error_;
};

// Where the output goes, checked before anything is written: a device or a
// pipe is opened now, as fopen would, nothing else before zip_close.
std::unique_ptr<output_sink> open_sink(const char *out_path) {
    docx_output_target target;
    file_owner straight;
    int err = docx_output_target_of(out_path, &target);
    if (!err && target.straight) {
        straight.reset(std::fopen(out_path, "wb"));
        if (!straight) err = errno;
    }
    if (err) {
        docx_set_error("cannot create output: %s (%s)", out_path, std::strerror(err));
        return nullptr;
    }
    std::unique_ptr<output_sink> sink;
    if (straight)
        sink.reset(new (std::nothrow) straight_output(straight.get()));
    else
        sink.reset(new (std::nothrow) staged_file(std::move(target)));
    if (!sink) {
        docx_set_error("out of memory writing %s", out_path);
        return nullptr;
    }
    straight.release();  // the sink owns it
    return sink;
}

docx_zip_owner create_output(const char *out_path) {
    std::unique_ptr<output_sink> sink = open_sink(out_path);
    if (!sink) return nullptr;
    zip_error_t err;
    zip_error_init(&err);
    auto *target = new (std::nothrow) output_file(std::move(sink));
    zip_source_t *src =
        target ? zip_source_function_create(output_file::callback, target, &err) : nullptr;
    zip_t *za = src ? zip_open_from_source(src, ZIP_CREATE | ZIP_TRUNCATE, &err) : nullptr;
    if (src && !za) zip_source_free(src);  // frees the target too
    if (!src) delete target;
    // Nothing is written yet: only memory can run short here.
    if (!za && (!target || zip_error_code_zip(&err) == ZIP_ER_MEMORY))
        docx_set_error("out of memory writing %s", out_path);
    else if (!za)
        docx_set_error("cannot create output: %s (%s)", out_path, zip_error_strerror(&err));
    zip_error_fini(&err);
    return docx_zip_owner(za);
}

// MARK: - Deflated parts

// A part deflated whole, as libzip reads it back when the archive is closed:
// it must outlive the archive handle.
struct deflated_part {
    docx_buf bytes;  // the raw deflate stream
    size_t size = 0;
    uint32_t crc = 0;
    size_t read_at = 0;
    zip_error_t error;

    deflated_part() { zip_error_init(&error); }
    ~deflated_part() { zip_error_fini(&error); }
    deflated_part(const deflated_part &) = delete;
    deflated_part &operator=(const deflated_part &) = delete;
};

// Fails, with a message naming the part, only for lack of memory.
bool deflate_part(libdeflate_compressor *compressor, const docx_plain_part &plain,
                  deflated_part *part) {
    size_t bound =
        compressor ? libdeflate_deflate_compress_bound(compressor, plain.bytes.size()) : 0;
    if (!compressor || docx_buf_reserve(&part->bytes, bound + 1) != 0) {
        docx_set_error("out of memory compressing %s", plain.name);
        return false;
    }
    part->bytes.len = libdeflate_deflate_compress(compressor, plain.bytes.data(),
                                                  plain.bytes.size(), part->bytes.data, bound);
    part->bytes.data[part->bytes.len] = 0;
    part->size = plain.bytes.size();
    part->crc = libdeflate_crc32(0, plain.bytes.data(), plain.bytes.size());
    return true;
}

// The source of a deflated part. Its stat names the method, sizes and CRC,
// so libzip writes the bytes as they are instead of compressing them again.
zip_int64_t deflated_source(void *ud, void *data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto *part = static_cast<deflated_part *>(ud);
    switch (cmd) {
        case ZIP_SOURCE_OPEN:
            part->read_at = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            size_t n = std::min(static_cast<size_t>(len), part->bytes.len - part->read_at);
            if (n) std::memcpy(data, part->bytes.data + part->read_at, n);
            part->read_at += n;
            return static_cast<zip_int64_t>(n);
        }
        case ZIP_SOURCE_STAT: {
            auto *st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &part->error);
            if (!st) return -1;
            zip_stat_init(st);
            st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC |
                        ZIP_STAT_ENCRYPTION_METHOD;
            st->size = part->size;
            st->comp_size = part->bytes.len;
            st->comp_method = ZIP_CM_DEFLATE;
            st->crc = part->crc;
            st->encryption_method = ZIP_EM_NONE;
            return sizeof *st;
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&part->error, data, len);
        case ZIP_SOURCE_CLOSE:
        case ZIP_SOURCE_FREE:
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            return ZIP_SOURCE_SUPPORTS_READABLE;
        default:
            zip_error_set(&part->error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
    }
}

bool add_deflated(zip_t *za, const char *name, deflated_part *part, zip_flags_t flags) {
    zip_source_t *src = zip_source_function(za, deflated_source, part);
    if (!src) return false;
    zip_int64_t idx = zip_file_add(za, name, src, flags);
    if (idx < 0) {
        zip_source_free(src);
        return false;
    }
    return zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE,
                                    DEFLATE_LEVEL) == 0;
}

// Adds entry `idx` of `src` with its compressed bytes as they are. The entry
// keeps its method: under libzip's default a stored entry would be deflated.
// A method that libzip cannot write leaves the default, which recompresses.
bool add_raw_copy(zip_t *out, zip_t *src, zip_uint64_t idx, const char *name, zip_int32_t method) {
    zip_source_t *s = zip_source_zip(out, src, idx, 0, 0, -1);
    if (!s) return false;
    zip_int64_t added = zip_file_add(out, name, s, ZIP_FL_ENC_UTF_8);
    if (added < 0) {
        zip_source_free(s);
        return false;
    }
    zip_set_file_compression(out, static_cast<zip_uint64_t>(added), method, 0);
    return true;
}

// MARK: - Copied entries

// What failed in zip_close, with the path and the system's reason.
void report_close_failure(zip_error_t *error, const char *out_path) {
    const int code = zip_error_code_zip(error);
    const bool system = zip_error_system_type(error) == ZIP_ET_SYS;
    if (code == ZIP_ER_MEMORY || (system && zip_error_code_system(error) == ENOMEM)) {
        docx_set_error("out of memory writing %s", out_path);
        return;
    }
    const char *step = code == ZIP_ER_TMPOPEN  ? "create"
                       : code == ZIP_ER_RENAME ? "replace"
                                               : "write";
    docx_set_error(
        "cannot %s output: %s (%s)", step, out_path,
        system ? std::strerror(zip_error_code_system(error)) : zip_error_strerror(error));
}

int finish_output(docx_zip_owner *za, const char *out_path) {
    if (zip_close(za->get()) == 0) {
        za->release();
        return 0;
    }
    report_close_failure(zip_get_error(za->get()), out_path);
    return -1;
}

bool is_directory_name(const char *name) {
    size_t n = std::strlen(name);
    return n > 0 && name[n - 1] == '/';
}

// Checks that a copied entry is intact (capped, CRC) in reused scratch.
docx_load_status verify_entry(docx_part_reader *r, zip_uint64_t idx, zip_stat_t *st,
                              docx_buf *scratch) {
    docx_load_status s = docx_stat_entry(*r, idx, st);
    if (s != docx_load_status::ok) return s;
    if (docx_buf_reserve(scratch, st->size + 1) != 0) return docx_load_status::no_memory;
    return docx_read_entry(r, idx, *st, scratch->data);
}

// Copies entry `idx`, named `name`, of the reader's archive into `out` as `to`.
bool copy_entry(docx_part_reader *r, zip_t *out, zip_uint64_t idx, const char *name, const char *to,
                docx_buf *scratch) {
    zip_stat_t st;
    docx_load_status s = verify_entry(r, idx, &st, scratch);
    if (s != docx_load_status::ok) {
        docx_report_load_failure(s, name, "failed extracting");
        return false;
    }
    if (!add_raw_copy(out, r->za.get(), idx, to, st.comp_method)) {
        docx_set_error("failed writing %s", to);
        return false;
    }
    return true;
}

}  // namespace

// MARK: - Archives being written

struct docx_zip_output_state {
    std::string path;
    // Declared before the archive, which reads them until it is closed.
    std::vector<std::unique_ptr<deflated_part>> deflated;
    std::vector<std::unique_ptr<docx_part_reader>> sources;
    deflater_owner compressor;
    docx_buf scratch;  // for checking copied entries
    docx_zip_owner za;

    // A part deflated and kept until the archive is closed; null on failure.
    deflated_part *deflate(const docx_plain_part &plain) {
        if (!compressor) compressor.reset(libdeflate_alloc_compressor(DEFLATE_LEVEL));
        auto part = std::unique_ptr<deflated_part>(new (std::nothrow) deflated_part);
        if (!part || !deflate_part(compressor.get(), plain, part.get())) {
            if (!part) docx_set_error("out of memory compressing %s", plain.name);
            return nullptr;
        }
        deflated.push_back(std::move(part));
        return deflated.back().get();
    }

    docx_part_reader *open_source(const void *data, size_t size) {
        sources.push_back(std::make_unique<docx_part_reader>());
        docx_part_reader *r = sources.back().get();
        return docx_open_reader(r, data, size) ? r : nullptr;
    }
};

docx_zip_output::docx_zip_output() : state_(std::make_unique<docx_zip_output_state>()) {}

docx_zip_output::~docx_zip_output() = default;

int docx_zip_output::create(const char *out_path) {
    state_->path = out_path;
    state_->za = create_output(state_->path.c_str());
    return state_->za ? 0 : -1;
}

int docx_zip_output::add(std::span<const docx_plain_part> parts) {
    for (const docx_plain_part &plain : parts) {
        deflated_part *part = state_->deflate(plain);
        if (!part) return -1;
        if (!add_deflated(state_->za.get(), plain.name, part, 0)) {
            docx_set_error("failed to add zip part: %s", plain.name);
            return -1;
        }
    }
    return 0;
}

int docx_zip_output::copy_package(const void *data, size_t size,
                                  std::span<const docx_plain_part> replaced) {
    docx_part_reader *r = state_->open_source(data, size);
    if (!r) {
        docx_set_error("cannot re-open zip for rewrite");
        return -1;
    }
    std::vector<deflated_part *> parts;
    for (const docx_plain_part &plain : replaced) {
        if (zip_name_locate(r->za.get(), plain.name, 0) < 0) {
            docx_set_error("%s %s", DOCX_MISSING_PART, plain.name);
            return -1;
        }
        parts.push_back(state_->deflate(plain));
        if (!parts.back()) return -1;
    }
    zip_int64_t n = zip_get_num_entries(r->za.get(), 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_uint64_t idx = static_cast<zip_uint64_t>(i);
        const char *name = zip_get_name(r->za.get(), idx, 0);
        if (!name) {
            docx_set_error("failed extracting entry %lld", static_cast<long long>(i));
            return -1;
        }
        if (is_directory_name(name)) continue;
        size_t k = 0;
        while (k < replaced.size() && std::strcmp(replaced[k].name, name) != 0) ++k;
        if (k == replaced.size()) {
            if (!copy_entry(r, state_->za.get(), idx, name, name, &state_->scratch)) return -1;
        } else if (!add_deflated(state_->za.get(), name, parts[k], ZIP_FL_ENC_UTF_8)) {
            docx_set_error("failed writing %s", name);
            return -1;
        }
    }
    return 0;
}

int docx_zip_output::copy_parts(const void *data, size_t size,
                                std::span<const docx_part_copy> parts) {
    docx_part_reader *r = state_->open_source(data, size);
    if (!r) {
        docx_set_error("%s", DOCX_NOT_A_ZIP);
        return -1;
    }
    for (const docx_part_copy &part : parts) {
        zip_int64_t idx = zip_name_locate(r->za.get(), part.from.c_str(), 0);
        if (idx < 0) {
            docx_set_error("%s %s", DOCX_MISSING_PART, part.from.c_str());
            return -1;
        }
        if (!copy_entry(r, state_->za.get(), static_cast<zip_uint64_t>(idx), part.from.c_str(),
                        part.to.c_str(), &state_->scratch))
            return -1;
    }
    return 0;
}

int docx_zip_output::finish() {
    return finish_output(&state_->za, state_->path.c_str());
}
