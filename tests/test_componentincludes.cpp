// The components of the antivirus part include each other in one direction:
// the includes of clamav/ read by component, and every circle among them is
// one named below with its reason (and on docs/ARCHITECTURE.md). A component
// is a subfolder of clamav/; the manager that wires them (ncclamavmanager.h,
// manager_*.cpp) is one more, and each other file at the top (the shared
// tables) stands alone, so that including a table ties nothing together.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "testsupport.h"

namespace fs = std::filesystem;

namespace {

// A circle the code has today, and why. When the reason goes, the circle goes,
// and its entry must go too (the test says so): shrink this list, never grow it
// without a reason the architecture page gives as well.
struct KnownCircle {
    std::set<std::string> components;
    const char* reason;
};
const std::vector<KnownCircle> kKnownCircles = {};

using Components = std::set<std::string>;
// from component -> to component -> "file includes header" lines.
using IncludeGraph = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

// The component of a file, by its path below clamav/.
std::string componentOf(const fs::path& relative) {
    const std::string first = relative.begin()->string();
    if (std::next(relative.begin()) != relative.end()) return first;  // in a subfolder
    if (first == "ncclamavmanager.h" || first.rfind("manager_", 0) == 0) return "manager";
    return first;
}

// Every include of a file below `root` that names a file below `root`, by
// component, as the compiler finds it: a quoted name in the including file's
// own folder first, then from `root` (the target's include folder).
IncludeGraph readIncludes(const fs::path& root) {
    static const std::regex include(R"(^\s*#\s*include\s*([<"])([^>"]+)[>"])");
    IncludeGraph graph;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        const std::string extension = entry.path().extension().string();
        if (!entry.is_regular_file() || (extension != ".h" && extension != ".cpp")) continue;
        const fs::path relative = fs::relative(entry.path(), root);
        const std::string from = componentOf(relative);
        std::ifstream in(entry.path());
        std::string line;
        std::smatch match;
        while (std::getline(in, line)) {
            if (!std::regex_search(line, match, include)) continue;
            const std::string name = match[2];
            fs::path found;
            if (match[1] == "\"" && fs::exists(entry.path().parent_path() / name))
                found = entry.path().parent_path() / name;
            else if (fs::exists(root / name))
                found = root / name;
            else
                continue;  // the framework's, Qt's, the system's
            const std::string to =
                componentOf(fs::relative(fs::canonical(found), fs::canonical(root)));
            if (to != from) graph[from][to].push_back(relative.string() + " includes " + name);
        }
    }
    return graph;
}

// The circles of the graph: its strongly connected parts of two or more
// components (Tarjan's algorithm).
std::vector<Components> circlesOf(const IncludeGraph& graph) {
    Components nodes;
    for (const auto& [from, targets] : graph) {
        nodes.insert(from);
        for (const auto& target : targets) nodes.insert(target.first);
    }
    std::map<std::string, int> index, low;
    std::vector<std::string> stack;
    std::set<std::string> onStack;
    std::vector<Components> circles;
    int next = 0;
    std::function<void(const std::string&)> visit = [&](const std::string& node) {
        index[node] = low[node] = next++;
        stack.push_back(node);
        onStack.insert(node);
        const auto targets = graph.find(node);
        if (targets != graph.end()) {
            for (const auto& target : targets->second) {
                const std::string& to = target.first;
                if (!index.count(to)) {
                    visit(to);
                    low[node] = std::min(low[node], low[to]);
                } else if (onStack.count(to)) {
                    low[node] = std::min(low[node], index[to]);
                }
            }
        }
        if (low[node] != index[node]) return;
        Components part;
        std::string member;
        do {
            member = stack.back();
            stack.pop_back();
            onStack.erase(member);
            part.insert(member);
        } while (member != node);
        if (part.size() > 1) circles.push_back(part);
    };
    for (const std::string& node : nodes)
        if (!index.count(node)) visit(node);
    return circles;
}

std::string nameOf(const Components& circle) {
    std::string text;
    for (const std::string& c : circle) text += (text.empty() ? "" : " <-> ") + c;
    return text;
}

// What ties a circle: each include between two of its components, in order.
std::string tiesOf(const IncludeGraph& graph, const Components& circle) {
    std::set<std::string> ties;
    for (const auto& [from, targets] : graph) {
        if (!circle.count(from)) continue;
        for (const auto& [to, lines] : targets)
            if (circle.count(to)) ties.insert(lines.begin(), lines.end());
    }
    std::string text;
    for (const std::string& line : ties) text += "\n    " + line;
    return text;
}

// The circles of `root` that `known` does not name, and the known ones that
// are gone; empty when the two agree.
std::string compareCircles(const fs::path& root, const std::vector<KnownCircle>& known) {
    const IncludeGraph graph = readIncludes(root);
    const std::vector<Components> circles = circlesOf(graph);
    std::string complaints;
    for (const Components& circle : circles) {
        bool named = false;
        for (const KnownCircle& k : known) named = named || k.components == circle;
        if (!named)
            complaints +=
                "\nan include circle among components: " + nameOf(circle) + tiesOf(graph, circle);
    }
    for (const KnownCircle& k : known) {
        bool found = false;
        for (const Components& circle : circles) found = found || k.components == circle;
        if (!found)
            complaints += "\nno longer a circle: " + nameOf(k.components) +
                          "; remove it from the known circles and from docs/ARCHITECTURE.md";
    }
    return complaints;
}

TEST(ComponentIncludes, NoCircleButTheNamedOnes) {
    const fs::path root = fs::path(QVCLAMAV_SOURCE_DIR) / "clamav";
    ASSERT_TRUE(fs::is_directory(root / "scan")) << root;
    const std::string complaints = compareCircles(root, kKnownCircles);
    EXPECT_TRUE(complaints.empty()) << complaints;
}

// A small tree of the same form: two circles (one of three components), a
// component that includes the manager without the manager including it back,
// and a shared table at the top that the manager and components include (one
// that would close a circle through the manager if it counted as the manager).
class ComponentIncludeTree : public ::testing::Test {
protected:
    void SetUp() override {
        write("ncclamavmanager.h",
              "#include \"scan/task.h\"\n#include \"codes.h\"\n#include \"daemons/pool.h\"\n");
        write("manager_scan.cpp", "#include \"ncclamavmanager.h\"\n#include <QString>\n");
        write("codes.h", "#pragma once\n");
        write("scan/task.h", "#pragma once\n#include \"ov2lockedqueue.h\"\n");
        write("scan/task.cpp", "#include \"task.h\"\n  #  include \"ncclamavmanager.h\"\n");
        write("rpc/router.h", "#include \"ncclamavmanager.h\"\n#include \"codes.h\"\n");
        write("records/codes.h", "#pragma once\n");
        write("records/list.cpp", "#include \"codes.h\"\n#include \"daemons/pool.h\"\n");
        write("daemons/pool.h", "#include \"quarantine/names.h\"\n#include \"codes.h\"\n");
        write("quarantine/names.h", "// #include \"records/list.h\"\n");
        write("quarantine/names.cpp", "#include <records/codes.h>\n");
    }
    void write(const std::string& name, const std::string& text) {
        fs::create_directories((root / name).parent_path());
        std::ofstream(root / name) << text;
    }

    ShortTempDir dir;
    const fs::path root = dir.path().toStdString();
};

TEST_F(ComponentIncludeTree, EveryCircleIsFoundWithWhatTiesIt) {
    const std::vector<Components> circles = circlesOf(readIncludes(root));
    // records/list.cpp's bare "codes.h" is its own folder's; an include in a
    // comment is none.
    EXPECT_EQ(std::set<Components>(circles.begin(), circles.end()),
              (std::set<Components>{{"manager", "scan"}, {"daemons", "quarantine", "records"}}));

    const std::string complaints = compareCircles(root, {});
    EXPECT_NE(complaints.find("an include circle among components: manager <-> scan\n"
                              "    ncclamavmanager.h includes scan/task.h\n"
                              "    scan/task.cpp includes ncclamavmanager.h"),
              std::string::npos)
        << complaints;
    EXPECT_NE(complaints.find("daemons <-> quarantine <-> records"), std::string::npos)
        << complaints;
    EXPECT_EQ(complaints.find("rpc"), std::string::npos) << complaints;
    EXPECT_EQ(complaints.find("includes codes.h"), std::string::npos) << complaints;
}

TEST_F(ComponentIncludeTree, OnlyTheNamedCirclesPassAndANamedOneThatIsGoneFails) {
    const KnownCircle managerScan{{"manager", "scan"}, "named"};
    const KnownCircle three{{"daemons", "quarantine", "records"}, "named"};
    EXPECT_EQ(compareCircles(root, {managerScan, three}), "");

    // A circle named smaller than it is does not cover it.
    const std::string part =
        compareCircles(root, {managerScan, {{"daemons", "quarantine"}, "named"}});
    EXPECT_NE(part.find("an include circle among components: daemons <-> quarantine <-> records"),
              std::string::npos)
        << part;
    EXPECT_NE(part.find("no longer a circle: daemons <-> quarantine;"), std::string::npos) << part;

    // The task stops including the manager: its entry must go.
    write("scan/task.cpp", "#include \"task.h\"\n");
    const std::string gone = compareCircles(root, {managerScan, three});
    EXPECT_EQ(gone,
              "\nno longer a circle: manager <-> scan; remove it from the known circles and from "
              "docs/ARCHITECTURE.md");
}

}  // namespace
