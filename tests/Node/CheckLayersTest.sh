#!/usr/bin/env bash
# scripts/check-layers on small made-up trees: a clean tree passes; inside Node/ an include up a
# floor, a loop between folders of one floor, a loop between files, a relative include up a floor, an
# include up a floor in angle brackets and a folder on no floor each fail with their own line; between
# top-level folders an include up a floor (quoted, in angle brackets, or found in include/), one
# between two folders of a floor, a loop between files and a folder on no floor each fail too; system
# headers in angle brackets are not project files, and build folders are not part of the tree.
# Usage: CheckLayersTest.sh <path of check-layers>
set -uo pipefail
check=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# make_tree <dir> <file>=<included path>... : every file exists; each includes what follows '=', in
# quotes, or as it stands when it is in angle brackets (<Node/Globals.h>).
make_tree() {
    local dir=$1; shift
    local pair file included
    local -a folders=()
    for pair in "$@"; do
        file=${pair%%=*}
        folders+=("$dir/${file%/*}")
    done
    # One mkdir per tree, no process per file: the machine running the tests may be busy.
    mkdir -p "${folders[@]}"
    for pair in "$@"; do
        file=${pair%%=*}
        included=${pair#*=}
        : >>"$dir/$file"
        case $included in
            '') ;;
            '<'*) printf '#include %s\n' "$included" >>"$dir/$file" ;;
            *) printf '#include "%s"\n' "$included" >>"$dir/$file" ;;
        esac
    done
    return 0
}

# expect <name> <exit code> <text the output must hold, or ""> <tree pairs>...
expect() {
    local name=$1 code=$2 text=$3; shift 3
    local dir=$work/$name
    make_tree "$dir" "$@"
    local out actual
    out=$("$check" "$dir" 2>&1)
    actual=$?
    if [ "$actual" -ne "$code" ] || { [ -n "$text" ] && ! grep -qF -- "$text" <<<"$out"; }; then
        echo "FAIL $name: exit $actual (expected $code), output:"
        echo "$out" | sed 's/^/    /'
        failures=$((failures + 1))
    else
        echo "ok   $name"
    fi
}

base=(Node/Globals.h= Node/Notify.h=Node/Globals.h Node/Config/Config.h=Node/Globals.h
      Node/Storage/Storage.h=Node/Config/Config.h Node/Capture/Capture.cpp=Node/Storage/Storage.h
      Node/Network/Network.cpp=Node/Capture/Capture.h Node/Capture/Capture.h=Node/Notify.h
      Node/NodeMain.cpp=Node/Network/Network.h Node/Network/Network.h=)

# The clean tree holds angle-bracket includes too: system headers and one down a floor.
expect clean 0 "no loop" "${base[@]}" Node/Progress.cpp='<vector>' Node/Config/Load.cpp='<sys/stat.h>' \
    Node/Storage/Write.cpp='<Node/Globals.h>'
expect up-a-floor 1 "Node/Config/Config.cpp includes Node/Storage/Storage.h: Config (floor 1) is below Storage (floor 2)" \
    "${base[@]}" Node/Config/Config.cpp=Node/Storage/Storage.h
expect bottom-reaches-transport 1 "Progress (floor 0) is below Network (floor 4)" \
    "${base[@]}" Node/Progress.cpp=Node/Network/Network.h
expect relative-include 1 "Node/Telemetry/Telemetry.cpp includes Node/Capture/Capture.h" \
    "${base[@]}" Node/Telemetry/Telemetry.cpp=../Capture/Capture.h
expect angle-include-up-a-floor 1 \
    "Node/Config/Config.cpp includes Node/Network/Network.h: Config (floor 1) is below Network (floor 4)" \
    "${base[@]}" Node/Config/Config.cpp='<Node/Network/Network.h>'
expect loop-on-one-floor 1 "the includes between the node's folders form a loop" \
    "${base[@]}" Node/Export/Export.cpp=Node/Capture/Capture.h Node/Capture/Capture.h=Node/Export/Export.h \
    Node/Export/Export.h=
expect loop-of-files 1 "the includes between files form a loop" \
    "${base[@]}" Node/Storage/A.h=Node/Storage/B.h Node/Storage/B.h=Node/Storage/A.h
expect folder-on-no-floor 1 "folder Node/Upload has no floor" "${base[@]}" Node/Upload/Upload.cpp=Node/Globals.h

# The top-level folders: the clean tree holds includes down the floors, found from the root, in
# include/ and beside the file, and a build folder whose files would break every rule.
tree=("${base[@]}" sysport/sysport.h='<pthread.h>' LogLib/Log.h=sysport/sysport.h include/StreamPlugin.h=LogLib/Log.h
      include/CtrlProtocol.h='<sysport/sysport.h>' Common/Buffer.h= Common/Pacing.cpp=StreamPlugin.h
      Protocol/Framing.h=Common/Buffer.h Node/Network/Network.h=Protocol/Framing.h Plugins/Ref/Ref.cpp='<StreamPlugin.h>'
      tools/acqctl/Ctl.cpp=Protocol/Framing.h tests/Node/NodeTest.cpp=Node/Globals.h bench/Bench.cpp=tests/Node/NodeTest.cpp)
expect tree-clean 0 "no loop" "${tree[@]}" build/CMakeCache.txt= build/gen/Gen.h=bench/Bench.cpp
expect tree-up-a-floor 1 "include/NodeStatus.h includes Common/Buffer.h: include/ (floor 2) is below Common/ (floor 3)" \
    "${tree[@]}" include/NodeStatus.h=Common/Buffer.h
expect tree-up-in-angle-brackets 1 "Common/Socket.cpp includes Protocol/Framing.h: Common/ (floor 3) is below Protocol/ (floor 4)" \
    "${tree[@]}" Common/Socket.cpp='<Protocol/Framing.h>'
expect tree-up-into-tests 1 "Node/Globals.h includes tests/Node/NodeTest.cpp: Node/ (floor 5) is below tests/ (floor 7)" \
    "${tree[@]}" Node/Globals.h=../tests/Node/NodeTest.cpp
expect tree-plugin-reaches-node 1 "Plugins/ and Node/ share floor 5 and never include each other" \
    "${tree[@]}" Plugins/Ref/Ref.h=Node/Globals.h
expect tree-loop-of-files 1 "the includes between files form a loop" \
    "${tree[@]}" Common/A.h=Common/B.h Common/B.h=Common/A.h
expect tree-folder-on-no-floor 1 "folder Extras has no floor" "${tree[@]}" Extras/Extra.cpp=Common/Buffer.h

[ "$failures" -eq 0 ]
