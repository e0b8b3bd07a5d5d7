# How scripts/run (and what scripts/lib gives the other scripts) starts its Python helpers: as
# "${helper[@]}" SCRIPT ARGS..., sourced by scripts/run and scripts/lib/root_way.sh.
# A Ctrl-C at the terminal (and Ctrl-\) goes to the whole foreground process group, each helper
# too, and one still loading its modules has no handler yet: cut short there, or anywhere in a
# helper that takes no signal, it ends in a traceback. A helper (a look, a choice, a file written,
# all short) runs with SIGINT and SIGQUIT ignored and does its part whole; the script that started
# it takes the signal once it is done (a trap runs when the command in the foreground has ended)
# and stops as a whole, in its own line. The lab, the double and the lab's wrapper of the gateway
# take the stop signals themselves once they run (setting a handler ends the ignoring).
helper=(env --ignore-signal=INT,QUIT /usr/bin/python3)
