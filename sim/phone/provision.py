"""Provisioning as the phone does it: `ap` hands the router and the binding token to the
gateway's access point (UDP 6669) and answers once the cloud double saw the gateway activate with
them and come online; `smart` writes the 802.11 frames of EZ, AirKiss or
packet-length provisioning as a capture for the emulated radio. The binding token is the one
scripts/run's double accepts (R.run/double/token, build/run/double/token for the default root),
or read from --token-file FILE or, with --token-stdin, from standard input: never a word of the
command line, which anyone's ps shows (nor is the router's password with --password-stdin).

  scripts/phone provision ap --ssid S [--password P|--password-stdin] [--token-file F|--token-stdin]
      [--host IP] [--port N] [--plain] [--wait S]
  scripts/phone provision smart ez|airkiss|plen --ssid S [--password P|--password-stdin]
      [--token-file F|--token-stdin] -o FILE

scripts/phone provision ap --help and smart --help say more."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import ap_provision  # noqa: E402
import phone_cli  # noqa: E402
import smart_air  # noqa: E402


def main(argv):
    if argv and argv[0] == "ap":
        return ap_provision.main(argv[1:])
    if argv and argv[0] == "smart":
        return smart_air.main(argv[1:])
    if argv and argv[0] in ("-h", "--help"):
        print(__doc__ + "\n" + phone_cli.DEBUG_HELP)
        return 0
    raise phone_cli.Failure("ap or smart, not %r (scripts/phone provision --help)" % (argv[0] if argv else ""), 2)


if __name__ == "__main__":
    phone_cli.run(lambda: main(sys.argv[1:]), "scripts/phone provision" + (
        " " + sys.argv[1] if sys.argv[1:2] in (["ap"], ["smart"]) else ""))
