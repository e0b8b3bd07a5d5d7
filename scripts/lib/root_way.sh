# The device root as scripts/run finds it, sourced by scripts/run, scripts/phone, scripts/double and
# scripts/board (expects $top). root_way PATH GIVE [WHO] looks at the way to PATH name by name
# (sim/cloud/control.py way): another user's link or folder on it, or a folder above it others may
# write, ends the script with one line in WHO's name ("run" by default) that says to give GIVE
# instead. Else way_found is the path that walk found, which the script uses as it is: resolved
# once more, a link made meanwhile would be followed. (The "." keeps a name's last newline.)
# A Ctrl-C meanwhile is held by the look (cut short in its imports it ends in a traceback) and ends
# the script once the look is done.
root_way() {
  way_found=$(env --block-signal=INT /usr/bin/python3 "$top/sim/cloud/control.py" way "$1" "$2" ${3:+"$3"} &&
    echo .) || exit 1
  way_found=${way_found%.}
}
