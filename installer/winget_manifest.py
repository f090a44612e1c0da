#!/usr/bin/env python3
"""The package manager manifest of the installer: a winget singleton manifest (identifier,
version, installer URL, its SHA256, silent switches, machine scope, the exit codes it returns).

    winget_manifest.py write <setup.exe> <version> <manifest.yaml> [--url URL]
    winget_manifest.py check <manifest.yaml> <setup.exe>

`write` hashes the installer as it stands, so it runs after the installer is signed; `check`
fails when the manifest's SHA256 is not the installer's. The URL is a placeholder until the
installer is published (give --url then).
"""

import argparse
import hashlib
import re
import sys

IDENTIFIER = "Harkvale.HarkvaleForWMP"
URL = "https://www.harkvale.com/download/HarkvaleSetup-%s.exe"

MANIFEST = """\
# yaml-language-server: $schema=https://aka.ms/winget-manifest.singleton.1.6.0.schema.json
PackageIdentifier: {identifier}
PackageVersion: {version}
PackageLocale: en-US
Publisher: Harkvale
PublisherUrl: https://www.harkvale.com/
PackageName: Harkvale for Windows Media Player
License: Proprietary
ShortDescription: Reports the tracks Windows Media Player plays to the Harkvale listening statistics service.
Installers:
  - Architecture: x86
    InstallerType: nullsoft
    Scope: machine
    ElevationRequirement: elevatesSelf
    InstallerUrl: {url}
    InstallerSha256: {sha256}
    InstallerSwitches:
      Silent: /S
      SilentWithProgress: /S
    UpgradeBehavior: install
    ExpectedReturnCodes:
      - InstallerReturnCode: 2
        ReturnResponse: packageInUse
      - InstallerReturnCode: 5
        ReturnResponse: downgrade
    AppsAndFeaturesEntries:
      - DisplayName: Harkvale for Windows Media Player
        Publisher: Harkvale
        DisplayVersion: {version}
        ProductCode: Harkvale WMP Plugin
ManifestType: singleton
ManifestVersion: 1.6.0
"""


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest().upper()


def main():
    parser = argparse.ArgumentParser()
    commands = parser.add_subparsers(dest="command", required=True)
    write = commands.add_parser("write")
    write.add_argument("setup")
    write.add_argument("version")
    write.add_argument("manifest")
    write.add_argument("--url")
    check = commands.add_parser("check")
    check.add_argument("manifest")
    check.add_argument("setup")
    args = parser.parse_args()
    if args.command == "write":
        with open(args.manifest, "w", newline="\n") as f:
            f.write(MANIFEST.format(identifier=IDENTIFIER, version=args.version,
                                    url=args.url or URL % args.version,
                                    sha256=sha256(args.setup)))
        print("%s: %s %s" % (args.manifest, IDENTIFIER, args.version))
        return 0
    with open(args.manifest) as f:
        found = re.findall(r"^\s*InstallerSha256: (\S+)$", f.read(), re.M)
    if found != [sha256(args.setup)]:
        print("FAIL %s: InstallerSha256 %s is not that of %s" % (args.manifest, found, args.setup))
        return 1
    print("ok   %s: InstallerSha256 is that of %s" % (args.manifest, args.setup))
    return 0


if __name__ == "__main__":
    sys.exit(main())
