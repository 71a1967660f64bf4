// The host ends of the serial ports: naming them, and moving bytes through a
// file, a pseudo-terminal and a Unix socket.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "host/serial_backend.h"
#include "soc_fake_board.h"

namespace sim::test {
namespace {

// Valid forms fill kind and path; invalid ones, including an empty path and an unknown scheme,
// return false.
TEST(SerialSpecTest, CommandLineForms)
{
    struct Case {
        const char *text;
        bool ok;
        SerialSpec::Kind kind;
        const char *path;
    } cases[] = {
        {"none", true, SerialSpec::Kind::None, ""},
        {"stdio", true, SerialSpec::Kind::Stdio, ""},
        {"pty", true, SerialSpec::Kind::Pty, ""},
        {"file:/tmp/ttyS1.log", true, SerialSpec::Kind::File, "/tmp/ttyS1.log"},
        {"unix:/tmp/s2", true, SerialSpec::Kind::Unix, "/tmp/s2"},
        {"file:", false, SerialSpec::Kind::None, ""},
        {"tcp:1234", false, SerialSpec::Kind::None, ""},
        {"", false, SerialSpec::Kind::None, ""},
    };
    for (const Case &c : cases) {
        SerialSpec s;
        // kind and path are checked only when parsing succeeds.
        EXPECT_EQ(parse_serial_spec(c.text, &s), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(s.kind, c.kind) << c.text;
            EXPECT_EQ(s.path, c.path) << c.text;
        }
    }
}

std::string temp_path(const char *name)
{
    // The pid in the name keeps concurrent test runs from sharing a file.
    return testing::TempDir() + name + std::to_string(getpid());
}

TEST(SerialBackendTest, FileTakesOutput)
{
    FakeBoard board;
    SerialSpec s;
    s.kind = SerialSpec::Kind::File;
    s.path = temp_path("serial_file_");
    std::string err;
    {
        auto b = make_serial_backend(s, 1, board, &err);
        ASSERT_TRUE(b) << err;
        b->write(reinterpret_cast<const uint8_t *>("boot\r\n"), 6);
        SerialRx rx;
        // A file backend gives no input, so read reports nothing.
        EXPECT_FALSE(b->read(&rx));
    }
    std::ifstream f(s.path);
    std::stringstream text;
    text << f.rdbuf();
    EXPECT_EQ(text.str(), "boot\r\n");
    unlink(s.path.c_str());

    // A path that cannot be opened fails, and the error text names the path.
    s.path = "/nonexistent-dir/x";
    EXPECT_FALSE(make_serial_backend(s, 1, board, &err));
    EXPECT_NE(err.find("/nonexistent-dir/x"), std::string::npos);
}

TEST(SerialBackendTest, PseudoTerminalCarriesBothWays)
{
    FakeBoard board;
    SerialSpec s;
    s.kind = SerialSpec::Kind::Pty;
    std::string err;
    auto b = make_serial_backend(s, 2, board, &err);
    ASSERT_TRUE(b) << err;
    EXPECT_TRUE(b->interactive());
    // The pty backend logs the device it opened; the name runs from "/dev/" to the end of the last
    // log line.
    ASSERT_FALSE(board.logs().empty());
    std::string line = board.logs().back();
    std::string name = line.substr(line.find("/dev/"));
    // O_NOCTTY keeps the pty from becoming the test process's controlling terminal.
    int fd = open(name.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0) << name;
    b->write(reinterpret_cast<const uint8_t *>("out\n"), 4);
    char buf[8] = {};
    ASSERT_EQ(read(fd, buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "out\n");  // raw: no translation
    ASSERT_EQ(write(fd, "in", 2), 2);
    std::string got;
    SerialRx rx;
    // Input arrives asynchronously, so this polls up to 1000 times with 1 ms sleeps, about a
    // second in all.
    for (int i = 0; i < 1000 && got.size() < 2; i++) {
        if (b->read(&rx))
            got.push_back(char(rx.ch));
        else
            usleep(1000);
    }
    EXPECT_EQ(got, "in");
    close(fd);
}

TEST(SerialBackendTest, UnixSocketServesOneClient)
{
    FakeBoard board;
    SerialSpec s;
    s.kind = SerialSpec::Kind::Unix;
    s.path = temp_path("serial_sock_");
    std::string err;
    auto b = make_serial_backend(s, 0, board, &err);
    ASSERT_TRUE(b) << err;
    // Output with nobody connected is dropped, not queued.
    b->write(reinterpret_cast<const uint8_t *>("lost"), 4);

    int c = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    // Copies at most one byte less than sun_path, so the zero-initialised last byte stays a
    // terminator.
    strncpy(a.sun_path, s.path.c_str(), sizeof(a.sun_path) - 1);
    ASSERT_EQ(connect(c, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)), 0);
    ASSERT_EQ(write(c, "k", 1), 1);
    SerialRx rx;
    bool got = false;
    // Polls the same way as the pty test until the client's byte arrives.
    for (int i = 0; i < 1000 && !got; i++) {
        got = b->read(&rx);
        if (!got)
            usleep(1000);
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(rx.ch, 'k');
    b->write(reinterpret_cast<const uint8_t *>("seen"), 4);
    char buf[8] = {};
    ASSERT_EQ(read(c, buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "seen");
    close(c);
    // Destroying the backend must also remove the socket path.
    b.reset();
    EXPECT_NE(access(s.path.c_str(), F_OK), 0);  // the socket file goes with the port
}

} // namespace
} // namespace sim::test
