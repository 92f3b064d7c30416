#!/usr/bin/env python3
"""Fails when a project include runs against the layering.

The layers, lowest first: lib, core, devices, display, gui, machine.  A
unit may include its own layer and the layers below it.  The monitor and
guest processor (monitor/) is a leaf: it includes only itself and the
layouts it shares with the user side (the headers named *Shared.h, which
hold plain records and constants only).  The archiver (tav/) includes nothing of the virtual machine;
the mapping tool (tools/) builds on lib alone.
"""
import os
import re
import sys

LAYERS = ['lib', 'core', 'devices', 'display', 'gui', 'machine']
ALLOWED = {name: set(LAYERS[:i + 1]) | {'monitor'} for i, name in enumerate(LAYERS)}
ALLOWED['lib'] = {'lib'}
ALLOWED['monitor'] = {'monitor'}
ALLOWED['tav'] = {'tav'}
ALLOWED['tools'] = {'tools', 'lib'}
TOPS = set(LAYERS) | {'monitor', 'tav', 'tools', 'tests', 'bench', 'firmware', 'scripts'}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"/]+)/[^"]*"', re.M)


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..')
    root = os.path.abspath(root)
    bad = []
    for top, allowed in sorted(ALLOWED.items()):
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            dirnames.sort()
            for name in sorted(filenames):
                if not name.endswith(('.c', '.cc', '.cpp', '.h', '.S')):
                    continue
                path = os.path.join(dirpath, name)
                with open(path, encoding='utf-8', errors='replace') as f:
                    text = f.read()
                for m in INCLUDE.finditer(text):
                    target = m.group(1)
                    shared_layout = top == 'monitor' and m.group(0).rstrip('"').endswith('Shared.h')
                    if target in TOPS and target not in allowed and not shared_layout:
                        line = text.count('\n', 0, m.start()) + 1
                        bad.append('%s:%d: %s includes %s/' % (os.path.relpath(path, root), line,
                                                               top, target))
    for b in bad:
        print(b)
    if bad:
        print('%d include(s) against the layering' % len(bad))
        return 1
    print('includes follow the layering')
    return 0


if __name__ == '__main__':
    sys.exit(main())
