// SPDX-License-Identifier: MIT
#include "relay_harness.h"

#include "target_program.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <sstream>

namespace relay_process {

namespace {

// Stores v with its lowest byte first on any host: 0x564C4831 becomes 31 48 4C 56. The vector must
// already reach off + 4, as nothing here grows it.
void put32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[off + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get32(const uint8_t* b, size_t off) {
    // Each byte is widened to uint32_t before the shift; as a plain int, a top byte of 0x80 or
    // more shifted by 24 would not fit.
    return static_cast<uint32_t>(b[off]) | static_cast<uint32_t>(b[off + 1]) << 8 |
           static_cast<uint32_t>(b[off + 2]) << 16 | static_cast<uint32_t>(b[off + 3]) << 24;
}

}  // namespace

Relay::Relay(const RelayOptions& opts) {
    socket_ = dir_.file("relay.sock");
    control_ = dir_.file("engine.sock");
    outdir_ = dir_.file("out");
    mkdir(outdir_.c_str(), 0755);
    std::map<std::string, std::string> env = {{"AAUDIO_HOST_CONTROL", control_}};
    if (opts.output_dir) env["AAUDIO_HOST_OUTPUT_DIR"] = outdir_;
    // Applied after the defaults, so a test's entry with the same name replaces ours.
    for (auto& [k, v] : opts.env) env[k] = v;
    std::vector<std::string> argv = {VELMORA_RELAY_BIN, "--socket", socket_};
    for (auto& a : opts.extra_args) argv.push_back(a);
    if (opts.open_files) {
        // The shell sets the limit and becomes the relay (same pid); in a cross
        // build it execs the emulator with the relay.
        std::vector<std::string> relay_argv = test_support::target_argv(argv);
        // sh takes the first word after the script as $0 and the rest as "$@", so arguments with
        // spaces stay whole. If ulimit fails, && keeps the relay from starting at all.
        argv = {"/bin/sh", "-c", "ulimit -n " + std::to_string(opts.open_files) + " && exec \"$0\" \"$@\""};
        argv.insert(argv.end(), relay_argv.begin(), relay_argv.end());
    }
    if (opts.stderr_fd < 0) {
        started_ = proc_.start(argv, env, dir_.path()) && wait_log("listening on", 30s);
        return;
    }
    // No log to wait for: listening once a connection is accepted.
    started_ = proc_.start_with_stderr(argv, env, dir_.path(), opts.stderr_fd) &&
               test_support::wait_until(
                   [&] {
                       const int fd = test_support::connect_unix(socket_);
                       if (fd >= 0) ::close(fd);
                       return fd >= 0;
                   },
                   30s);
}

// Stops the relay first unless the test already did, so the text searched includes reports printed
// during exit.
Relay::~Relay() {
    if (!stopped_) stop();
    std::string err = proc_.stderr_text();
    EXPECT_FALSE(test_support::has_sanitizer_report(err)) << err;
}

std::optional<int> Relay::stop(int sig) {
    stopped_ = true;
    proc_.signal(sig);
    return proc_.wait(60s);
}

std::vector<uint8_t> Hello::bytes() const {
    // 376 = 56 bytes of numbers + 256 of settings path + 64 of name. The zero fill pads both
    // strings.
    std::vector<uint8_t> b(376, 0);
    put32(b, 0, magic);
    put32(b, 4, version);
    put32(b, 8, flags);
    put32(b, 12, static_cast<uint32_t>(perf));
    put32(b, 16, static_cast<uint32_t>(ms));
    put32(b, 20, static_cast<uint32_t>(maxms));
    put32(b, 24, static_cast<uint32_t>(bf));
    put32(b, 28, static_cast<uint32_t>(mbf));
    put32(b, 32, stall_ms);
    put32(b, 36, decay_quiet_ms);
    put32(b, 40, decay_window_ms);
    put32(b, 44, backoff_max);
    put32(b, 48, static_cast<uint32_t>(id));
    put32(b, 52, log);
    // A longer string is cut to its field, and one that fills the field has no terminating zero.
    std::memcpy(b.data() + 56, settings_path.data(), std::min<size_t>(settings_path.size(), 256));
    std::memcpy(b.data() + 312, name.data(), std::min<size_t>(name.size(), 64));
    return b;
}

// b must hold 40 bytes. Signed fields are carried as two's complement, so FF FF FF FF reads as -1.
Ack Ack::parse(const uint8_t* b) {
    Ack a;
    a.magic = get32(b, 0);
    a.status = static_cast<int32_t>(get32(b, 4));
    a.sample_rate = static_cast<int32_t>(get32(b, 8));
    a.frames_per_burst = static_cast<int32_t>(get32(b, 12));
    a.buffer_frames = static_cast<int32_t>(get32(b, 16));
    a.out_capacity = get32(b, 20);
    a.in_capacity = get32(b, 24);
    a.in_rate = static_cast<int32_t>(get32(b, 28));
    a.mic_status = static_cast<int32_t>(get32(b, 32));
    a.reserved = get32(b, 36);
    return a;
}

ClientRing::~ClientRing() {
    if (base_) munmap(base_, size_);
    if (fd_ >= 0) ::close(fd_);
}
ClientRing::ClientRing(ClientRing&& o) noexcept { *this = std::move(o); }
// Swapping hands our old mapping and descriptor to o, whose destructor releases them. In the move
// constructor those are the empty defaults, so o ends up unmapped.
ClientRing& ClientRing::operator=(ClientRing&& o) noexcept {
    std::swap(base_, o.base_);
    std::swap(size_, o.size_);
    std::swap(fd_, o.fd_);
    return *this;
}

bool ClientRing::map(int fd) {
    // Kept before any check, so that the destructor closes the descriptor even when mapping fails.
    // Expects an object that holds no ring yet.
    fd_ = fd;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size < 76) return false;
    size_ = static_cast<size_t>(st.st_size);
    void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return false;
    // Set only on success: mapped() and the destructor's munmap both go by base_, not by size_.
    base_ = p;
    return true;
}

// Needs a mapped ring and an offset divisible by 4. The acquire load pairs with a release store on
// the other side: whoever sees a new index also sees the frames stored before it.
uint32_t ClientRing::u32(size_t offset) const {
    auto* w = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(base_) + offset);
    return std::atomic_ref<uint32_t>(*w).load(std::memory_order_acquire);
}

void ClientRing::store_u32(size_t offset, uint32_t v) {
    auto* w = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(base_) + offset);
    std::atomic_ref<uint32_t>(*w).store(v, std::memory_order_release);
}

float* ClientRing::frames() const { return reinterpret_cast<float*>(static_cast<uint8_t*>(base_) + 76); }

// Doesn't check for room: the caller keeps n within capacity() - fill(), or unread frames are
// overwritten. Indices count on freely and only the slot is reduced: with capacity 4096 and w =
// 4094, frame i = 3 lands in slot 1. Past 2^32 the slots run on without a jump only if the
// capacity is a power of two.
void ClientRing::write(const float* interleaved, uint32_t n) {
    const uint32_t cap = capacity();
    const uint32_t w = u32(WRITE_INDEX);
    float* area = frames();
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t slot = (w + i) % cap;
        area[slot * 2] = interleaved[i * 2];
        area[slot * 2 + 1] = interleaved[i * 2 + 1];
    }
    // Last, after the copy: published earlier, the index would let the reader take slots not yet
    // filled.
    store_u32(WRITE_INDEX, w + n);
}

RawClient::~RawClient() { close(); }

bool RawClient::connect(const std::string& socket_path) {
    close();
    fd_ = test_support::connect_unix(socket_path);
    return fd_ >= 0;
}

bool RawClient::send(const std::vector<uint8_t>& bytes) { return test_support::send_all(fd_, bytes.data(), bytes.size()); }

bool RawClient::send_control(uint32_t type, uint32_t reserved) {
    std::vector<uint8_t> b(8, 0);
    put32(b, 0, type);
    put32(b, 4, reserved);
    return send(b);
}

bool RawClient::read_ack(Ack* a, std::vector<int>* fds, std::chrono::milliseconds timeout) {
    uint8_t b[40];
    // A short read leaves *a untouched.
    if (test_support::recv_with_fds(fd_, b, sizeof b, fds, timeout) != static_cast<ssize_t>(sizeof b)) return false;
    *a = Ack::parse(b);
    return true;
}

bool RawClient::closed_by_peer(std::chrono::milliseconds timeout) { return test_support::peer_closed(fd_, timeout); }

// Ends only the socket; the rings stay mapped, so their counters can still be read afterwards.
// Resetting fd_ makes a second call harmless.
void RawClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool RawClient::handshake(const std::string& socket_path, const Hello& h) {
    if (!connect(socket_path) || !send_hello(h)) return false;
    std::vector<int> fds;
    // Goes into the member, so after a refusal the caller can still look at ack.status.
    if (!read_ack(&ack, &fds)) return false;
    if (ack.status != 0) {
        // No ring has taken these descriptors over, so they are closed here.
        for (int f : fds) ::close(f);
        return false;
    }
    // The first descriptor is the output ring, an optional second the input ring; without it `in`
    // stays unmapped.
    if (fds.empty() || !out.map(fds[0])) return false;
    if (fds.size() > 1 && !in.map(fds[1])) return false;
    return true;
}

std::vector<std::map<std::string, std::string>> engine_streams(const Relay& r) {
    std::vector<std::map<std::string, std::string>> out;
    for (auto& line : r.control("streams")) {
        // A line beginning with ok or error ends the list and is not a stream itself.
        if (line.rfind("ok", 0) == 0 || line.rfind("error", 0) == 0) break;
        std::istringstream ss(line);
        std::map<std::string, std::string> m;
        ss >> m["id"] >> m["dir"] >> m["state"];
        std::string kv;
        while (ss >> kv) {
            auto eq = kv.find('=');
            // Splits at the first '=', so "burst=192" gives m["burst"] = "192"; words without one
            // are skipped.
            if (eq != std::string::npos) m[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        out.push_back(m);
    }
    return out;
}

}  // namespace relay_process
