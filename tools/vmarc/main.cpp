// vmarc: the archive tool for people who build game archives. It creates an archive from a host
// folder (saved, compact, or with a compression level and a key), lists, extracts and checks an
// archive, and writes one file of an archive to standard output the way the player reads it.
// Every action is one of the framework's archive factory or storage operations, reached through
// the framework library as any host program reaches it; the tool adds no storage behaviour.
// This file holds the usage text, the option parsing and the dispatch to the commands.
//
// Exit status: 0 success, 1 an operation failed, 2 bad usage. Messages go to standard error as
// "vmarc: <what>: <path>: <reason> (0x<HRESULT>)". Keys are read from files, never from the
// command line (where other users can see them), and are never printed.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <set>
#include <string>

#include "tools/vmarc/commands.h"

namespace vmarc {

namespace {

struct CommandHelp {
    const char* name;
    const char* synopsis;
    const char* text;
};

constexpr CommandHelp kCommands[] = {
    {"create", "create [--compact] [--level N] [--key-file FILE] [--progress] ARCHIVE FOLDER",
     "Makes ARCHIVE (replacing it) from the contents of FOLDER.\n"
     "  (plain)          a regular archive, stored uncompressed\n"
     "  --compact        a compact archive (takes neither --level nor --key-file)\n"
     "  --level N        compress every file: 0 (none), 1 (fast), 9 (best), -1 (zlib default)\n"
     "  --key-file FILE  encrypt every file with the key in FILE (1 to 32 raw bytes)\n"
     "  --progress       show progress on standard error (the default on a terminal)\n"
     "ARCHIVE must not lie inside FOLDER. Links are followed. Entries an archive cannot hold are\n"
     "left out and named first, one line each (\"vmarc: create: PATH: left out: REASON\"): names\n"
     "with : \\ * ? \" < > | or a control character, names that are not UTF-8, broken links,\n"
     "sockets, FIFOs and devices, and what a directory that cannot be read holds. The archive is\n"
     "still written; the exit status is then 1. In these lines a backslash shows as \\\\ and a\n"
     "control or non-UTF-8 byte as \\xHH.\n"
     "The new archive is written as ARCHIVE.vmarc-PID-XXXXXXXX.tmp beside ARCHIVE and renamed over\n"
     "it only when whole: a failure or a kill leaves the old ARCHIVE as it was.\n"},
    {"list", "list ARCHIVE",
     "Shows every entry of ARCHIVE: its flags (d directory, c compressed, e encrypted), its size\n"
     "in bytes and its path.\n"},
    {"extract", "extract [--key-file FILE] [--progress] ARCHIVE FOLDER",
     "Copies the contents of ARCHIVE into FOLDER, which is created when missing. Every file is\n"
     "read through first, so a damaged archive writes nothing. Encrypted files need --key-file;\n"
     "without it they are reported and left empty.\n"},
    {"check", "check [--key-file FILE] [--progress] ARCHIVE",
     "Opens every file of ARCHIVE and reads it through; prints what fails. Encrypted files are\n"
     "checked with --key-file, and count as failures without it. A wrong key shows only in\n"
     "compressed files: uncompressed data cannot tell it.\n"},
    {"cat", "cat [--key-file FILE] ARCHIVE PATH",
     "Writes the file PATH of ARCHIVE to standard output, read the way the player reads it.\n"},
};

// A command, the options it takes and what runs it.
struct Runner {
    const char* name;
    std::set<std::string> options;
    int (*run)(const Options&);
};

void PrintUsage(std::FILE* out) {
    std::fprintf(out, "usage: vmarc COMMAND [OPTIONS] ARGUMENTS\n\nBuilds and inspects Velmora game archives.\n\n"
                      "commands:\n");
    for (const CommandHelp& command : kCommands) std::fprintf(out, "  vmarc %s\n", command.synopsis);
    std::fprintf(out, "  vmarc --help [COMMAND]\n\n"
                      "Exit status: 0 success, 1 an operation failed, 2 bad usage.\n");
}

const CommandHelp* FindCommand(const std::string& name) {
    for (const CommandHelp& command : kCommands) {
        if (name == command.name) return &command;
    }
    return nullptr;
}

// The help of one command on standard output.
int PrintCommandHelp(const CommandHelp& help) {
    std::printf("usage: vmarc %s\n\n%s", help.synopsis, help.text);
    return kExitOk;
}

// Reads the options after the command; only those named in `allowed` are accepted. An empty
// result means success, otherwise it is the message of a usage error.
std::string ParseOptions(int argc, char** argv, const std::set<std::string>& allowed, Options* options) {
    bool optionsEnd = false;
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        if (optionsEnd || arg.size() < 2 || arg[0] != '-') {
            options->arguments.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnd = true;
            continue;
        }
        std::string name = arg, value;
        bool hasValue = false;
        if (const size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            hasValue = true;
        }
        if (allowed.count(name) == 0) return "unknown option: " + arg;
        const bool takesValue = name == "--level" || name == "--key-file";
        if (!takesValue && hasValue) return "option takes no value: " + name;
        if (takesValue && !hasValue) {
            if (i + 1 >= argc) return "option needs a value: " + name;
            value = argv[++i];
        }
        if (name == "--compact") {
            options->compact = true;
        } else if (name == "--progress") {
            options->progress = true;
        } else if (name == "--level") {
            if (value != "0" && value != "1" && value != "9" && value != "-1") {
                return "--level must be 0, 1, 9 or -1, not '" + value + "'";
            }
            options->level = std::atoi(value.c_str());
        } else if (name == "--key-file") {
            if (value.empty()) return "option needs a value: --key-file";
            options->keyFile = value;
        }
    }
    return {};
}

int Main(int argc, char** argv) {
    if (argc < 2) return UsageError("no command given", nullptr);
    const std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        if (argc <= 2) {
            PrintUsage(stdout);
            return kExitOk;
        }
        const CommandHelp* help = FindCommand(argv[2]);
        if (help == nullptr) return UsageError(std::string("unknown command: ") + argv[2], nullptr);
        return PrintCommandHelp(*help);
    }
    const Runner runners[] = {
        {"create", {"--compact", "--level", "--key-file", "--progress"}, RunCreate},
        {"list", {}, RunList},
        {"extract", {"--key-file", "--progress"}, RunExtract},
        {"check", {"--key-file", "--progress"}, RunCheck},
        {"cat", {"--key-file"}, RunCat},
    };
    for (const Runner& runner : runners) {
        if (command != runner.name) continue;
        // --help anywhere before "--" asks for the command's help instead of running it.
        for (int i = 2; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg == "--") break;
            if (arg == "--help" || arg == "-h") return PrintCommandHelp(*FindCommand(command));
        }
        Options options;
        const std::string error = ParseOptions(argc - 2, argv + 2, runner.options, &options);
        if (!error.empty()) return UsageError(error, runner.name);
        return runner.run(options);
    }
    return UsageError("unknown command: " + command, nullptr);
}

}  // namespace

int UsageError(const std::string& message, const char* command) {
    ClearProgressLine();
    std::fprintf(stderr, "vmarc: %s\n", message.c_str());
    const CommandHelp* help = command != nullptr ? FindCommand(command) : nullptr;
    if (help != nullptr) {
        std::fprintf(stderr, "usage: vmarc %s\n", help->synopsis);
    } else {
        std::fprintf(stderr, "Try 'vmarc --help'.\n");
    }
    return kExitUsage;
}

}  // namespace vmarc

int main(int argc, char** argv) {
    // A write past the file-size limit then fails with EFBIG, which the tool words and stops
    // on, instead of ending the process before it can keep the old archive.
    std::signal(SIGXFSZ, SIG_IGN);
    try {
        return vmarc::Main(argc, argv);
    } catch (const std::bad_alloc&) {
        vmarc::Report("stopped", "vmarc", "out of memory");
    } catch (const std::exception& e) {
        vmarc::Report("stopped", "vmarc", e.what());
    }
    return vmarc::kExitFailed;
}
