#pragma once
// AFC, the phone's file service ("com.apple.afc"): the client that numbers, sends and
// reads packets over one device connection, and the file operations built on it
// (listing, attributes, removal, open files).
//
// AFC is strict request and reply: one packet out, exactly one packet back. A status
// reply with a nonzero code becomes a `PellixError::Afc` inside `AfcClient::read`, so
// the file operations never look at status codes themselves.
//
// Nothing here starts a task, takes a lock or sets a timer; time limits are the
// caller's. Every call needs the client to itself for its whole run.

#include "pellix/error.hpp"
#include "pellix/pellix.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellix::services::afc {

/// An AFC status code as the device reports it (or one of our own, 34 to 36).
/// Codes without a member (24-29 and above 36) may still be held; their text is
/// "Unknown AFC status {code}".
struct AfcError {
    enum Code : std::uint32_t {
        Success = 0,
        UnknownError = 1,
        OpHeaderInvalid = 2,
        NoResources = 3,
        ReadError = 4,
        WriteError = 5,
        UnknownPacketType = 6,
        InvalidArg = 7,
        ObjectNotFound = 8,
        ObjectIsDir = 9,
        PermDenied = 10,
        ServiceNotConnected = 11,
        OpTimeout = 12,
        TooMuchData = 13,
        EndOfData = 14,
        OpNotSupported = 15,
        ObjectExists = 16,
        ObjectBusy = 17,
        NoSpaceLeft = 18,
        OpWouldBlock = 19,
        IoError = 20,
        OpInterrupted = 21,
        OpInProgress = 22,
        InternalError = 23,
        MuxError = 30,
        NoMem = 31,
        NotEnoughData = 32,
        DirNotEmpty = 33,
        UnknownOpcode = 34,
        InvalidMagic = 35,
        MissingAttribute = 36,
    };
    std::uint32_t code = UnknownError;

    /// True when `code` names a member of the table.
    static bool is_known(std::uint32_t code);
    std::string message() const;
    /// The member's name ("ObjectNotFound"), or "Unknown(N)".
    std::string debug() const;
    bool operator==(const AfcError&) const = default;
};

/// Operation numbers. 31 to 33 have no member; a reader accepts 1 to 30 only.
enum class AfcOpcode : std::uint64_t {
    Status = 1,
    Data = 2,
    ReadDir = 3,
    ReadFile = 4,
    WriteFile = 5,
    WritePart = 6,
    Truncate = 7,
    RemovePath = 8,
    MakeDir = 9,
    GetFileInfo = 10,
    GetDevInfo = 11,
    WriteFileAtom = 12,
    FileOpen = 13,
    FileOpenRes = 14,
    Read = 15,
    Write = 16,
    FileSeek = 17,
    FileTell = 18,
    FileTellRes = 19,
    FileClose = 20,
    FileSetSize = 21,
    GetConInfo = 22,
    SetConOptions = 23,
    RenamePath = 24,
    SetFsBs = 25,
    SetSocketBs = 26,
    FileLock = 27,
    MakeLink = 28,
    GetFileHash = 29,
    SetFileTime = 30,
    RemovePathAndContents = 34,
};

/// The member's name ("FileOpen"), or "Unknown(N)".
std::string afc_opcode_name(AfcOpcode op);

/// Mode number of FileOpen: 1 reads an existing file, 3 creates one for writing.
enum class AfcOpenMode : std::uint64_t {
    ReadOnly = 1,
    WriteOnly = 3,
};

/// Read and Write requests carry at most this many bytes.
inline constexpr std::size_t kMaxPiece = 1u << 20;

namespace packet {
/// One packet: its header, header payload and payload. The codec is private to the
/// AFC sources (and their tests); clients see packets only through the client's
/// `send`, `read` and `send_op`.
struct AfcPacket;
}  // namespace packet

namespace file {
class FileDescriptor;
}

/// Attributes of one path. Times are UTC with nanosecond precision.
struct FileInfo {
    using DateTime = std::chrono::sys_time<std::chrono::nanoseconds>;
    std::uint64_t size = 0;
    std::uint64_t blocks = 0;
    DateTime creation{};
    DateTime modified{};
    std::string st_nlink;
    std::string st_ifmt;
    std::optional<std::string> st_link_target;
    bool operator==(const FileInfo&) const = default;
};

/// Splits a reply payload at NUL bytes, drops the empty pieces and decodes each
/// piece as UTF-8 with U+FFFD in place of invalid sequences.
std::vector<std::string> split_nul_strings(std::span<const std::uint8_t> payload);

class AfcClient {
public:
    static constexpr std::string_view service_name() { return "com.apple.afc"; }
    /// Builds the client on the started service connection; nothing is exchanged.
    static Task<Result<AfcClient>> from_stream(Pellix connection);

    explicit AfcClient(Pellix connection) : connection_(std::move(connection)) {}
    AfcClient(AfcClient&&) noexcept = default;
    AfcClient& operator=(AfcClient&&) noexcept = default;

    /// Serialises the packet and writes it in 64 KiB pieces with one flush.
    Task<Result<void>> send(packet::AfcPacket packet);
    /// Reads one packet; a Status reply with a nonzero code becomes the error.
    Task<Result<packet::AfcPacket>> read();
    /// One numbered exchange: the number is taken from the counter before sending,
    /// so a failed request still uses it up.
    Task<Result<packet::AfcPacket>> send_op(AfcOpcode op, std::vector<std::uint8_t> header_payload,
                                            std::vector<std::uint8_t> payload);
    /// `send_op` with the payload written straight from the caller's bytes (a file
    /// piece), never copied into a packet; the same bytes on the wire.
    Task<Result<packet::AfcPacket>> send_op_with(AfcOpcode op, std::vector<std::uint8_t> header_payload,
                                                 std::span<const std::uint8_t> payload);

    /// Names in the folder in the device's order, "." and ".." included when sent.
    Task<Result<std::vector<std::string>>> list_dir(std::string path);
    /// The raw key/value list of the path.
    Task<Result<std::map<std::string, std::string>>> get_file_info_raw(std::string path);
    /// The attributes; a missing or malformed one of the six required keys is
    /// MissingAttribute.
    Task<Result<FileInfo>> get_file_info(std::string path);
    Task<Result<void>> remove(std::string path);
    /// Opens a file. The handle refers to this client, which must stay in place and
    /// carry no other request until the handle is closed or dropped.
    Task<Result<file::FileDescriptor>> open(std::string path, AfcOpenMode mode);

    /// The key/value list of a GetFileInfo reply: strings in pairs, an odd last one
    /// ignored, a later key replacing an earlier one.
    static std::map<std::string, std::string> parse_kv_payload(std::span<const std::uint8_t> payload);

    std::uint64_t next_packet_num() const { return next_packet_num_; }
    Pellix& connection() { return connection_; }

private:
    Pellix connection_;
    std::uint64_t next_packet_num_ = 0;
};

/// Turns the attribute map into a `FileInfo` (pure; logs a warning on extra keys).
Result<FileInfo> file_info_from_map(std::map<std::string, std::string> kvs);

namespace inner_file {

/// Start offsets 0, piece, 2 x piece, ... below `length`; `piece` must be nonzero.
std::vector<std::uint64_t> chunk_number(std::uint64_t length, std::uint64_t piece);

class InnerFileDescriptor {
public:
    InnerFileDescriptor(AfcClient& client, std::uint64_t fd, std::string path)
        : client_(&client), fd_(fd), path_(std::move(path)) {}
    InnerFileDescriptor(const InnerFileDescriptor&) = delete;
    InnerFileDescriptor& operator=(const InnerFileDescriptor&) = delete;
    /// A handle released without a successful close prints one line on standard
    /// output naming its path; nothing is sent to the device. Never throws.
    ~InnerFileDescriptor();

    Task<Result<packet::AfcPacket>> send_packet(AfcOpcode op, std::vector<std::uint8_t> header_payload,
                                                std::vector<std::uint8_t> payload);
    Task<Result<std::vector<std::uint8_t>>> read_n(std::size_t n);
    Task<Result<void>> write_all(std::span<const std::uint8_t> bytes);
    Task<Result<void>> close();

    std::uint64_t fd() const { return fd_; }
    const std::string& path() const { return path_; }
    bool closed() const { return closed_; }

private:
    AfcClient* client_;
    std::uint64_t fd_;
    std::string path_;
    bool closed_ = false;
};

}  // namespace inner_file

namespace file {

/// An open file on the device. Close it explicitly with `close`; dropping it open
/// prints a line and sends nothing.
class FileDescriptor {
public:
    static FileDescriptor make(AfcClient& client, std::uint64_t fd, std::string path);

    FileDescriptor(FileDescriptor&&) noexcept = default;
    FileDescriptor& operator=(FileDescriptor&&) noexcept = default;

    /// Reads up to `n` bytes in Read requests of at most 1 MiB. Fewer come back when
    /// the file ends first; more may come back when the device sends longer pieces
    /// than asked, so callers limit by what they still need.
    Task<Result<std::vector<std::uint8_t>>> read_n(std::size_t n);
    /// Writes all bytes in Write requests of at most 1 MiB.
    Task<Result<void>> write_all(std::span<const std::uint8_t> bytes);
    /// FileClose. The handle is released afterwards whatever the outcome.
    Task<Result<void>> close() &&;

    std::uint64_t fd() const;
    const std::string& path() const;

private:
    explicit FileDescriptor(std::unique_ptr<inner_file::InnerFileDescriptor> inner) : inner_(std::move(inner)) {}
    std::unique_ptr<inner_file::InnerFileDescriptor> inner_;
};

}  // namespace file

}  // namespace pellix::services::afc

namespace pellix::services::afc::errors {
using pellix::services::afc::AfcError;
}
