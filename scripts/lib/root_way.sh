# The device root as scripts/run finds it, sourced by scripts/run, scripts/phone, scripts/double and
# scripts/board (expects $top). root_way PATH GIVE [WHO] looks at the way to PATH name by name
# (sim/cloud/control.py way): another user's link or folder on it, or a folder above it others may
# write, ends the script with one line in WHO's name ("run" by default) that says to give GIVE
# instead. Else way_found is the path that walk found, which the script uses as it is: resolved
# once more, a link made meanwhile would be followed. (The "." keeps a name's last newline.)
# A Ctrl-C meanwhile is left to the script (scripts/lib/helper.sh): it ends the script once the look
# is done, or at once as the look starts, the look then ending quietly with nobody to answer.
. "$top/scripts/lib/helper.sh"
root_way() {
  way_found=$("${helper[@]}" "$top/sim/cloud/control.py" way "$1" "$2" ${3:+"$3"} &&
    echo .) || exit 1
  way_found=${way_found%.}
}
