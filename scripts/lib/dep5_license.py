"""Prints the stand-alone licence paragraph NAME of a Debian copyright file
(machine-readable format): python3 dep5_license.py COPYRIGHT NAME"""
import sys

path, name = sys.argv[1:]
with open(path, encoding="utf-8") as f:
    paragraphs = f.read().split("\n\n")
for paragraph in paragraphs:
    # A stand-alone licence paragraph starts with its License field; those of
    # Files paragraphs follow a Files and a Copyright field.
    if paragraph.startswith("License: " + name + "\n"):
        print(paragraph)
        sys.exit(0)
sys.exit(f"{path}: no licence paragraph {name}")
