// `doctor`'s network probes: the listening port bound and let go, who holds
// the proxy's lock and a listening socket, a destination's greeting, and
// one A query to a DNS server. Each waits at most the time it is given
// (poll on non-blocking sockets), so a server that never answers costs its
// timeout and no more.
#include "admin/doctor.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Closes a descriptor when it goes.
class fd_owner {
public:
    // The default of -1 means no descriptor. The result of socket() or open() can be handed in
    // unchecked: the caller tests get() for a negative value, and the destructor then closes
    // nothing.
    explicit fd_owner(int fd = -1) : fd_(fd) {}
    // Copying is deleted because two owners of one number would close it twice, and the second
    // close could hit a descriptor opened in between.
    fd_owner(const fd_owner &) = delete;
    fd_owner &operator=(const fd_owner &) = delete;
    ~fd_owner()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// getaddrinfo's list must go back through freeaddrinfo, not delete. unique_ptr does not call the
// deleter for a null pointer, so the null that resolve returns on failure needs no check here.
struct addrinfo_deleter {
    void operator()(addrinfo *a) const { freeaddrinfo(a); }
};
using addrinfo_list = std::unique_ptr<addrinfo, addrinfo_deleter>;

// The addresses of host:port for `socktype`; null with the reason.
addrinfo_list resolve(const std::string &host, int port, int socktype, bool passive, std::string &reason)
{
    addrinfo hints{};
    hints.ai_socktype = socktype;
    // The port is passed as digits, so AI_NUMERICSERV keeps getaddrinfo from looking up a service
    // name.
    hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
    addrinfo *found = nullptr;
    const std::string service = std::to_string(port);
    const int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
        // getaddrinfo returns its own error codes, so the text comes from gai_strerror and not
        // from strerror.
        reason = std::string("cannot resolve ") + host + ": " + gai_strerror(rc);
        return nullptr;
    }
    return addrinfo_list(found);
}

using clock_type = std::chrono::steady_clock;

int ms_left(clock_type::time_point deadline)
{
    // The steady clock makes the deadline immune to changes of the wall clock. A deadline already
    // past gives 0 and not a negative number, because poll takes a negative timeout as "wait for
    // ever".
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool wait_for(int fd, short events, clock_type::time_point deadline)
{
    // A signal ends poll early with EINTR. The loop then waits again with the time left worked out
    // afresh, so repeated signals do not stretch the deadline.
    for (;;) {
        pollfd p{fd, events, 0};
        const int rc = poll(&p, 1, ms_left(deadline));
        // poll also reports errors and hang-ups here, whatever `events` asked for. True therefore
        // means only that the next call on the socket will not block; that call, or SO_ERROR,
        // tells how things went.
        if (rc > 0)
            return true;
        if (rc == 0 || errno != EINTR)
            return false;
    }
}

// The socket inodes listening on TCP `port`, from one /proc/net table.
void listening_inodes(const char *table, int port, std::vector<std::string> &inodes)
{
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        // The local address is hex ADDRESS:PORT, for example 0100007F:0019. What follows the last
        // colon is read in base 16, so 0019 matches port 25.
        const size_t colon = local.rfind(':');
        if (state != "0A" || colon == std::string::npos)  // 0A: listening
            continue;
        if (std::stoi(local.substr(colon + 1), nullptr, 16) == port)
            inodes.push_back(inode);
    }
}

} // namespace

port_state doctor_bind_probe(const std::string &host, int port, std::string &reason)
{
    addrinfo_list addresses = resolve(host.empty() ? "::" : host, port, SOCK_STREAM, true, reason);
    if (!addresses && host.empty())
        addresses = resolve("0.0.0.0", port, SOCK_STREAM, true, reason);
    if (!addresses)
        return port_state::not_local;
    int error = 0;
    // The first address that can be both bound and listened on decides for `free`. The socket
    // closes as the function returns, so the port is let go again at once.
    for (addrinfo *a = addresses.get(); a; a = a->ai_next) {
        fd_owner sock(socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, 0));
        if (sock.get() < 0) {
            error = errno;
            continue;
        }
        // As the proxy binds it: an address in TIME_WAIT is no obstacle.
        const int one = 1, zero = 0;
        (void)setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // IPV6_V6ONLY is turned off so that the wildcard socket claims the IPv4 side of the port
        // as well. Without it, a system that defaults to IPv6 only would not show a clash with an
        // IPv4 listener.
        if (a->ai_family == AF_INET6 && host.empty())
            (void)setsockopt(sock.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        if (bind(sock.get(), a->ai_addr, a->ai_addrlen) == 0 && listen(sock.get(), 1) == 0)
            return port_state::free;
        // errno is copied before `sock` goes out of scope, since its close could change it. A port
        // in use ends the search; after other errors the next address is tried, and the last error
        // is the one reported.
        error = errno;
        if (error == EADDRINUSE)
            break;
    }
    reason = strerror(error);
    switch (error) {
    case EADDRINUSE:
        return port_state::in_use;
    case EADDRNOTAVAIL:
        return port_state::not_local;
    case EACCES:
    case EPERM:
        return port_state::not_permitted;
    default:
        return port_state::other;
    }
}

std::vector<pid_t> doctor_port_owners(int port)
{
    std::vector<pid_t> owners;
    std::vector<std::string> inodes;
    // Both tables are needed: a socket bound to "::" is listed only in tcp6, even when it also
    // serves IPv4 clients.
    listening_inodes("/proc/net/tcp", port, inodes);
    listening_inodes("/proc/net/tcp6", port, inodes);
    if (inodes.empty())
        return owners;
    std::unique_ptr<DIR, int (*)(DIR *)> proc(opendir("/proc"), closedir);
    if (!proc)
        return owners;
    // The sockets found are matched to processes through /proc: each all-digit entry is a process,
    // and its fd directory holds one link per open descriptor. Several processes may share one
    // listening socket, so more than one pid can come back.
    while (dirent *entry = readdir(proc.get())) {
        const std::string name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string fds = "/proc/" + name + "/fd";
        // Processes whose descriptors may not be read are passed over. An empty result therefore
        // does not prove that nobody listens, only that no owner could be seen.
        std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(fds.c_str()), closedir);
        if (!dir)
            continue;  // another user's process, or gone
        while (dirent *fd = readdir(dir.get())) {
            char target[128];
            // readlink does not end its text with a zero byte, so one byte of the buffer is kept
            // back for it. "." and ".." are not links: readlink fails on them and they are
            // skipped.
            const ssize_t n = readlink((fds + "/" + fd->d_name).c_str(), target, sizeof target - 1);
            if (n <= 0)
                continue;
            target[n] = '\0';
            // The link of a socket reads socket:[INODE]. All descriptors of one process are
            // visited in a row, so comparing with the last pid added is enough to list each
            // process once.
            for (const std::string &inode : inodes)
                if (std::string(target) == "socket:[" + inode + "]" &&
                    (owners.empty() || owners.back() != static_cast<pid_t>(std::stol(name))))
                    owners.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return owners;
}

std::optional<pid_t> doctor_lock_holder(const std::string &lock_path)
{
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. That
    // failure, like a missing file, gives the same nullopt as a lock nobody holds.
    fd_owner fd(open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0)
        return std::nullopt;
    // F_GETLK only asks and takes no lock. A write lock over the whole file (start and length stay
    // 0) conflicts with a read or a write lock of another process; with no conflict the kernel
    // sets l_type to F_UNLCK, otherwise it fills in the holder's pid.
    struct flock query{};
    query.l_type = F_WRLCK;
    query.l_whence = SEEK_SET;
    if (fcntl(fd.get(), F_GETLK, &query) != 0 || query.l_type == F_UNLCK)
        return std::nullopt;
    return query.l_pid;
}

std::optional<std::string> doctor_smtp_greeting(const std::string &host, int port, int timeout_s, int &code,
                                                std::string &reason)
{
    // One deadline covers all addresses of the host. If the first uses up the time, the later ones
    // are still tried but get no wait beyond a single look at the socket.
    const auto deadline = clock_type::now() + std::chrono::seconds(timeout_s);
    addrinfo_list addresses = resolve(host, port, SOCK_STREAM, false, reason);
    if (!addresses)
        return std::nullopt;
    for (addrinfo *a = addresses.get(); a; a = a->ai_next) {
        fd_owner sock(socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (sock.get() < 0) {
            reason = strerror(errno);
            continue;
        }
        if (connect(sock.get(), a->ai_addr, a->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) {
                reason = std::string("cannot connect: ") + strerror(errno);
                continue;
            }
            int error = 0;
            socklen_t length = sizeof error;
            // A non-blocking connect becomes writable whether it succeeded or failed, so SO_ERROR
            // has to be read afterwards to tell the two apart. A failure moves on to the next
            // address and leaves its reason behind.
            if (!wait_for(sock.get(), POLLOUT, deadline)) {
                reason = "no connection within " + std::to_string(timeout_s) + " s";
                continue;
            }
            (void)getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &error, &length);
            if (error != 0) {
                reason = std::string("cannot connect: ") + strerror(error);
                continue;
            }
        }
        // The greeting: lines "CODE-text" up to the one "CODE text".
        std::string received;
        // From here on a failure ends the probe without trying further addresses. With "220-a" and
        // "220 b" received, the first line is dropped by its "-" and "220 b" is returned with code
        // 220.
        for (;;) {
            const size_t end = received.find("\r\n");
            if (end != std::string::npos) {
                const std::string line = received.substr(0, end);
                received.erase(0, end + 2);
                if (line.size() >= 4 && line[3] == '-')
                    continue;
                // The check of the first character keeps std::stoi from throwing, as it then has
                // at least one digit to read. A line without a leading digit, or shorter than
                // three characters, gives code 0 and is still returned.
                code = line.size() >= 3 && isdigit(static_cast<unsigned char>(line[0])) ? std::stoi(line.substr(0, 3)) : 0;
                (void)!write(sock.get(), "QUIT\r\n", 6);  // a courtesy: a failure changes nothing
                return line;
            }
            // Complete lines were already taken off above, so what is measured is one unfinished
            // line. The limit keeps a peer that never sends a line end from filling memory.
            if (received.size() > 4096) {
                reason = "a greeting line longer than 4096 bytes";
                return std::nullopt;
            }
            if (!wait_for(sock.get(), POLLIN, deadline)) {
                reason = "no greeting within " + std::to_string(timeout_s) + " s";
                return std::nullopt;
            }
            char buffer[1024];
            const ssize_t n = read(sock.get(), buffer, sizeof buffer);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (n <= 0) {
                reason = n == 0 ? "closed the connection before its greeting" : strerror(errno);
                return std::nullopt;
            }
            received.append(buffer, static_cast<size_t>(n));
        }
    }
    return std::nullopt;
}

std::optional<dns_answer> doctor_dns_query(const std::string &host, int port, const std::string &name,
                                           int timeout_s, std::string &reason)
{
    // The query: a header (id, recursion desired, one question), the name
    // as labels, type A, class IN.
    std::string packet;
    const uint16_t id = static_cast<uint16_t>(std::random_device{}());
    packet += static_cast<char>(id >> 8);
    packet += static_cast<char>(id & 0xFF);
    // The length 10 is given explicitly because the bytes contain zeros, at which a plain C string
    // would stop.
    packet += std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
    size_t start = 0;
    // Each label goes out as its length and then its bytes: "a.example" becomes 1 "a" 7 "example".
    // One trailing dot is accepted, since `start` then equals the size and the loop ends. The
    // limit of 63 keeps the two top bits of the length byte clear, as they mark a pointer.
    while (start < name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos)
            dot = name.size();
        if (dot - start == 0 || dot - start > 63) {
            reason = "the name " + name + " cannot be asked";
            return std::nullopt;
        }
        packet += static_cast<char>(dot - start);
        packet += name.substr(start, dot - start);
        start = dot + 1;
    }
    // The first zero is the empty label that ends the name; type 1 (A) and class 1 (IN) follow,
    // two bytes each.
    packet += std::string("\x00\x00\x01\x00\x01", 5);

    const auto deadline = clock_type::now() + std::chrono::seconds(timeout_s);
    addrinfo_list addresses = resolve(host, port, SOCK_DGRAM, false, reason);
    if (!addresses)
        return std::nullopt;
    // Only the first address of the server is asked, and the query is sent once, without a repeat.
    fd_owner sock(socket(addresses->ai_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // Connected, so only the server's own datagrams arrive.
    if (sock.get() < 0 || connect(sock.get(), addresses->ai_addr, addresses->ai_addrlen) != 0 ||
        send(sock.get(), packet.data(), packet.size(), 0) != static_cast<ssize_t>(packet.size())) {
        reason = strerror(errno);
        return std::nullopt;
    }
    unsigned char reply[4096];
    for (;;) {
        if (!wait_for(sock.get(), POLLIN, deadline)) {
            reason = "no answer within " + std::to_string(timeout_s) + " s";
            return std::nullopt;
        }
        const ssize_t n = recv(sock.get(), reply, sizeof reply, 0);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            reason = strerror(errno);  // e.g. a port where nothing listens
            return std::nullopt;
        }
        // A reply counts only with a full 12-byte header, the query's id and the response bit set.
        // Anything else, such as a late reply to an earlier query, is ignored and the wait goes on
        // until the same deadline.
        if (n < 12 || reply[0] != (id >> 8) || reply[1] != (id & 0xFF) || !(reply[2] & 0x80))
            continue;  // not the answer to this query
        dns_answer answer;
        // The response code is handed back as it came. An answer such as "no such name" (3) is a
        // result with no addresses, not a failure with a reason.
        answer.rcode = reply[3] & 0x0F;
        const size_t size = static_cast<size_t>(n);
        const int questions = (reply[4] << 8) | reply[5];
        const int answers = (reply[6] << 8) | reply[7];
        size_t at = 12;
        // A name: labels, or a pointer (two bytes) that ends it.
        auto skip_name = [&]() {
            while (at < size) {
                const unsigned char length = reply[at];
                // The top two bits set mark a compression pointer. It is stepped over and not
                // followed, because only the end of the name matters here, so a pointer loop
                // cannot trap the parser.
                if ((length & 0xC0) == 0xC0) {
                    at += 2;
                    return;
                }
                at += 1 + length;
                if (length == 0)
                    return;
            }
        };
        for (int q = 0; q < questions && at < size; q++) {
            skip_name();
            at += 4;
        }
        // The counts come from the server, so each step is checked against `size` before bytes are
        // read. A reply cut short keeps the addresses found up to that point.
        for (int r = 0; r < answers && at < size; r++) {
            skip_name();
            if (at + 10 > size)
                break;
            // After the name come type (2 bytes), class (2), time to live (4) and data length (2),
            // hence the offsets 0 and 8 and the step of 10. Other records, such as a CNAME before
            // the address, are passed over by their length.
            const int type = (reply[at] << 8) | reply[at + 1];
            const size_t length = static_cast<size_t>((reply[at + 8] << 8) | reply[at + 9]);
            at += 10;
            if (at + length > size)
                break;
            if (type == 1 && length == 4) {
                char text[INET_ADDRSTRLEN];
                inet_ntop(AF_INET, reply + at, text, sizeof text);
                answer.addresses.push_back(text);
            }
            at += length;
        }
        return answer;
    }
}
