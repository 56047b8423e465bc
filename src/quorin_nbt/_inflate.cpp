// quorin_nbt._inflate: many chunks of a region file read and inflated in one call, with
// the interpreter lock released for all of it.
//
// A walk over a region file in threads spends most of its time on two things: building
// tags (which needs the lock) and inflating zlib data (which does not). Python's zlib
// releases the lock for each call, but a chunk read through RegionFile gives the lock up
// five or six times (each read, each lock of the file, the inflate), and with several
// threads every hand-over is a wake-up of another thread: the threads end up slower
// than one. Here the file reads and the inflating of a batch of chunks happen under one
// release, into buffers only this call holds.
//
// Only clean chunks are handled: anything unusual (a record that does not fit its
// sectors, an external or LZ4 chunk, a stream that does not end where it should, data
// past the limit) gives None, and the caller reads that chunk the ordinary way, which
// raises the exact error.

#include "_common.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#if defined(QNBT_HAVE_ZLIB) && !defined(_WIN32)
#define QNBT_INFLATE_CHUNKS 1
#include <unistd.h>
#include <zlib.h>
#endif

namespace qnbt {
namespace {

#ifdef QNBT_INFLATE_CHUNKS

constexpr long long kSector = 4096;
constexpr long long kMaxRecord = 255 * kSector;  // the sector count of an entry is one byte
constexpr size_t kRecordHead = 5;                // the length field and the compression byte

struct Job {
    long long offset = 0;  // the first byte of the chunk's sectors
    long long size = 0;    // the bytes of its sectors; 0: not to be read here
    std::string out;       // the inflated chunk
    bool done = false;     // out holds the whole chunk
};

bool read_fully(int fd, unsigned char *buf, size_t n, off_t pos) {
    size_t got = 0;
    while (got < n) {
        const ssize_t r = pread(fd, buf + got, n - got, pos + static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// Inflates one zlib or gzip stream (by `wbits`) into out, stopping one byte past
// `limit`. True when the stream ended within the limit and, unless `rest_ok`, used up
// the input (gzip members after the first are left to the ordinary path).
bool inflate_stream(const unsigned char *p, size_t n, int wbits, size_t limit, bool rest_ok, std::string &out) {
    z_stream z{};
    if (inflateInit2(&z, wbits) != Z_OK) return false;
    z.next_in = const_cast<Bytef *>(p);
    z.avail_in = static_cast<uInt>(n);  // at most kMaxRecord
    out.resize(std::min(limit + 1, std::max<size_t>(n * 4, 4096)));
    size_t used = 0;
    int rc = Z_OK;
    while (rc == Z_OK) {
        if (used == out.size()) {
            if (out.size() > limit) break;
            out.resize(std::min(limit + 1, out.size() * 2));
        }
        z.next_out = reinterpret_cast<Bytef *>(out.data() + used);
        z.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - used, UINT_MAX));
        const uInt room = z.avail_out;
        rc = inflate(&z, Z_NO_FLUSH);
        used += room - z.avail_out;
    }
    const bool ok = rc == Z_STREAM_END && used <= limit && (rest_ok || z.avail_in == 0);
    inflateEnd(&z);
    out.resize(used);
    return ok;
}

// One job, without the interpreter lock: touches only the job and its own buffer.
void run_job(int fd, Job &job, size_t limit, std::vector<unsigned char> &record) {
    if (job.size < static_cast<long long>(kRecordHead)) return;
    record.resize(static_cast<size_t>(job.size));
    if (!read_fully(fd, record.data(), record.size(), static_cast<off_t>(job.offset))) return;
    const size_t length = load_ordered<uint32_t>(reinterpret_cast<const char *>(record.data()), 0);
    if (length == 0 || length + 4 > record.size()) return;
    const unsigned char *data = record.data() + kRecordHead;
    const size_t n = length - 1;
    switch (record[4]) {
    case 1: job.done = inflate_stream(data, n, 16 + MAX_WBITS, limit, false, job.out); break;
    case 2: job.done = inflate_stream(data, n, MAX_WBITS, limit, true, job.out); break;
    case 3:
        if (n <= limit) {
            job.out.assign(reinterpret_cast<const char *>(data), n);
            job.done = true;
        }
        break;
    default: break;  // external, LZ4 or unknown: the ordinary path
    }
}

bool as_long_long(PyObject *value, long long &out, const char *what) {
    out = PyLong_AsLongLong(value);
    if (out == -1 && PyErr_Occurred()) return false;
    if (out < 0) {
        PyErr_Format(PyExc_ValueError, "inflate_chunks(): %s must be at least 0, got %lld", what, out);
        return false;
    }
    return true;
}

// inflate_chunks(fd, jobs, limit, budget): jobs is a list of (offset, size) pairs (size 0
// skips one); the result has, for each, the inflated bytes or None. Once `budget` bytes
// are inflated in all, the remaining jobs give None.
PyObject *inflate_chunks(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 4) return PyErr_Format(PyExc_TypeError, "inflate_chunks() takes 4 arguments (%zd given)", nargs);
    const long fd = PyLong_AsLong(args[0]);
    if (fd == -1 && PyErr_Occurred()) return nullptr;
    if (fd < 0 || fd > INT_MAX)
        return PyErr_Format(PyExc_ValueError, "inflate_chunks(): bad file descriptor %ld", fd);
    if (!PyList_Check(args[1]))
        return PyErr_Format(PyExc_TypeError, "inflate_chunks(): jobs must be a list, got %.200s",
                            Py_TYPE(args[1])->tp_name);
    long long limit = 0;
    long long budget = 0;
    if (!as_long_long(args[2], limit, "limit") || !as_long_long(args[3], budget, "budget")) return nullptr;
    std::vector<Job> jobs(static_cast<size_t>(PyList_GET_SIZE(args[1])));
    for (size_t i = 0; i < jobs.size(); ++i) {
        PyObject *item = PyList_GET_ITEM(args[1], static_cast<Py_ssize_t>(i));
        if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2)
            return PyErr_Format(PyExc_TypeError, "inflate_chunks(): each job must be an (offset, size) tuple");
        if (!as_long_long(PyTuple_GET_ITEM(item, 0), jobs[i].offset, "offset") ||
            !as_long_long(PyTuple_GET_ITEM(item, 1), jobs[i].size, "size"))
            return nullptr;
        if (jobs[i].size > kMaxRecord)
            return PyErr_Format(PyExc_ValueError, "inflate_chunks(): size %lld is over %lld", jobs[i].size,
                                kMaxRecord);
    }
    bool out_of_memory = false;
    Py_BEGIN_ALLOW_THREADS;
    try {
        std::vector<unsigned char> record;
        long long spent = 0;
        for (Job &job : jobs) {
            if (spent > budget) break;
            run_job(static_cast<int>(fd), job, static_cast<size_t>(limit), record);
            spent += static_cast<long long>(job.out.size());
        }
    } catch (const std::bad_alloc &) {
        out_of_memory = true;
    }
    Py_END_ALLOW_THREADS;
    if (out_of_memory) return PyErr_NoMemory();
    Ref result = Ref::steal(PyList_New(static_cast<Py_ssize_t>(jobs.size())));
    if (!result) return nullptr;
    for (size_t i = 0; i < jobs.size(); ++i) {
        PyObject *item = jobs[i].done ? PyBytes_FromStringAndSize(jobs[i].out.data(),
                                                                  static_cast<Py_ssize_t>(jobs[i].out.size()))
                                      : Py_NewRef(Py_None);
        if (!item) return nullptr;
        PyList_SET_ITEM(result.get(), static_cast<Py_ssize_t>(i), item);
        std::string().swap(jobs[i].out);  // each chunk's buffer freed once it is copied
    }
    return result.release();
}

PyDoc_STRVAR(inflate_chunks_doc,
             "inflate_chunks($module, fd, jobs, limit, budget, /)\n--\n\n"
             "Read and inflate region file chunks with the interpreter lock released. `jobs`:\n"
             "a list of (offset, size) pairs, the bytes of each chunk's sectors in the file\n"
             "open as `fd` (size 0 skips one). Returns a list with, for each, the inflated\n"
             "bytes, or None when the chunk is not a clean zlib, gzip or uncompressed record\n"
             "of at most `limit` inflated bytes, or once `budget` bytes are inflated in all.");

#endif

PyMethodDef inflate_functions[] = {
#ifdef QNBT_INFLATE_CHUNKS
    {"inflate_chunks", meth(inflate_chunks), METH_FASTCALL, inflate_chunks_doc},
#endif
    {nullptr, nullptr, 0, nullptr},
};

int inflate_exec(PyObject *) { return 0; }

PyModuleDef_Slot inflate_slots[] = {QNBT_MODULE_SLOTS(inflate_exec)};

// clang-format off
PyModuleDef inflate_module = {
    PyModuleDef_HEAD_INIT, "quorin_nbt._inflate",
    "Region file chunks read and inflated in batches, with the interpreter lock released.", 0,
    inflate_functions, inflate_slots, nullptr, nullptr, nullptr,
};
// clang-format on

}  // namespace
}  // namespace qnbt

PyMODINIT_FUNC PyInit__inflate() { return PyModuleDef_Init(&qnbt::inflate_module); }
