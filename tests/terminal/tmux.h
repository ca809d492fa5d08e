#pragma once
// Runs a program in a real terminal: a private tmux server with one pane, 80x25 unless told.
// Keys are sent as a person types them and the pane is read back as they see it.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace apptest {

inline std::string run_output(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    pclose(p);
    return out;
}

inline std::string shell_quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

class Tmux {
public:
    // Starts `command` in `dir` with TERM set to `term`. When it ends, its exit status is
    // written to `dir`/.status and the pane stays open, so the restored terminal can be read.
    Tmux(const std::filesystem::path& dir, const std::string& command,
         const std::string& term = "xterm-256color", int columns = 80, int rows = 25)
        : dir_(dir), socket_("parcelon-test-" + std::to_string(getpid()) + "-" + std::to_string(counter()++)) {
        std::filesystem::remove(dir_ / ".status");
        std::string inner = "cd " + shell_quote(dir_.string()) + " && LANG=C.UTF-8 TERM=" + term + " " + command +
                            "; echo $? > .status; echo AFTER-EXIT; sleep 600";
        tmux("new-session -d -x " + std::to_string(columns) + " -y " + std::to_string(rows) + " -s t " +
             shell_quote("sh -c " + shell_quote(inner)));
        tmux("set-option -t t status off");
    }
    ~Tmux() { tmux("kill-server"); }

    // tmux send-keys: `keys` are tmux key names ("Enter", "Escape", "Down") or, with literal,
    // text typed as it stands.
    void send(const std::string& keys, bool literal = false) {
        tmux(std::string("send-keys -t t ") + (literal ? "-l " : "") + shell_quote(keys));
    }
    // Sends raw bytes to the program, as a terminal would: `hex` is a list of byte values in
    // hexadecimal ("1b 5b 44").
    void send_bytes(const std::string& hex) { tmux("send-keys -t t -H " + hex); }
    void resize(int columns, int rows) {
        tmux("resize-window -t t -x " + std::to_string(columns) + " -y " + std::to_string(rows));
    }
    // The path of the pane's terminal device.
    std::string pane_tty() {
        std::string tty = tmux("display-message -p -t t '#{pane_tty}'");
        while (!tty.empty() && (tty.back() == '\n' || tty.back() == ' ')) tty.pop_back();
        return tty;
    }
    // How many typed bytes the program has not read yet, or -1 when that cannot be told.
    int unread_input() {
        std::string tty = tmux("display-message -p -t t '#{pane_tty}'");
        while (!tty.empty() && (tty.back() == '\n' || tty.back() == ' ')) tty.pop_back();
        int fd = open(tty.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) return -1;
        int n = -1;
        if (ioctl(fd, FIONREAD, &n) != 0) n = -1;
        close(fd);
        return n;
    }
    // Copies everything the program writes to the terminal into `path`, to see what reached
    // it between two looks at the pane.
    void log_output(const std::filesystem::path& path) {
        tmux("pipe-pane -t t " + shell_quote("cat >> " + shell_quote(path.string())));
    }
    std::string screen() { return tmux("capture-pane -p -t t"); }
    std::string screen_with_colours() { return tmux("capture-pane -p -e -t t"); }
    bool alternate_screen() { return tmux("display-message -p -t t '#{alternate_on}'").find('1') == 0; }
    std::string cursor() { return tmux("display-message -p -t t '#{cursor_x},#{cursor_y},#{cursor_flag}'"); }

    // Polls the pane until it shows `text`; false after `seconds`, a limit that only stops a
    // broken run from hanging.
    bool wait_for(const std::string& text, double seconds = 30) {
        return poll([&] { return screen().find(text) != std::string::npos; }, seconds);
    }
    // The program's exit status once it has ended, or -1 after `seconds`.
    int wait_exit(double seconds = 30) {
        int status = -1;
        poll([&] {
            std::ifstream f(dir_ / ".status");
            return static_cast<bool>(f >> status);
        }, seconds);
        return status;
    }
    template <class F>
    static bool poll(F done, double seconds) {
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return done();
    }

private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    std::string tmux(const std::string& args) {
        return run_output("LANG=C.UTF-8 tmux -u -L " + socket_ + " -f /dev/null " + args + " 2>&1");
    }
    std::filesystem::path dir_;
    std::string socket_;
};

inline bool have_tmux() { return system("command -v tmux >/dev/null 2>&1") == 0; }

// The program the terminal tests start, and the texts they wait for on its screens.
inline const std::string kProgram = std::string(PARCELON_BINARY_DIR) + "/parcelon-repair";
inline constexpr char kMenuText[] = "Rebuild mail file";
inline constexpr char kNamePrompt[] = "Enter name of mail file";

}  // namespace apptest
