#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Draws the adapter's schematic as SVG on standard output.

    python3 doc/adapter-schematic.py > doc/adapter-schematic.svg

Part names and values are those of README.md ("Build the adapter") and doc/hv-stage.cir.
"""

WIDTH, HEIGHT = 1420, 930
out = []


def emit(s):
    out.append(s)


def wire(*points, dashed=False):
    d = " ".join(f"{x},{y}" for x, y in points)
    style = ' stroke-dasharray="6,4"' if dashed else ""
    emit(f'<polyline points="{d}" class="w"{style}/>')


def dot(x, y):
    emit(f'<circle cx="{x}" cy="{y}" r="3.5" class="dot"/>')


def text(x, y, s, anchor="start", cls="t"):
    s = s.replace("&", "&amp;").replace("<", "&lt;")
    emit(f'<text x="{x}" y="{y}" text-anchor="{anchor}" class="{cls}">{s}</text>')


def hop_h(x1, x2, y, hops):
    """A horizontal wire from x1 to x2 that jumps over the vertical wires at the x in hops."""
    d = f"M{x1},{y}"
    for h in sorted(hops):
        d += f" H{h - 7} A7,7 0 0 1 {h + 7},{y}"
    d += f" H{x2}"
    emit(f'<path d="{d}" class="w"/>')


def resistor_h(x1, x2, y, name, value, label_below=False):
    mid = (x1 + x2) / 2
    wire((x1, y), (mid - 18, y))
    wire((mid + 18, y), (x2, y))
    emit(f'<rect x="{mid - 18}" y="{y - 7}" width="36" height="14" class="part"/>')
    ly = y + 22 if label_below else y - 12
    text(mid, ly, f"{name} {value}", "middle", "v")


def resistor_v(x, y1, y2, name, value, left=False):
    mid = (y1 + y2) / 2
    wire((x, y1), (x, mid - 18))
    wire((x, mid + 18), (x, y2))
    emit(f'<rect x="{x - 7}" y="{mid - 18}" width="14" height="36" class="part"/>')
    if left:
        text(x - 12, mid - 2, name, "end", "v")
        text(x - 12, mid + 12, value, "end", "v")
    else:
        text(x + 12, mid - 2, name, "start", "v")
        text(x + 12, mid + 12, value, "start", "v")


def capacitor_v(x, y1, y2, name, value, polarised=False, dashed=False, left=False):
    mid = (y1 + y2) / 2
    wire((x, y1), (x, mid - 4), dashed=dashed)
    wire((x, mid + 4), (x, y2), dashed=dashed)
    emit(f'<line x1="{x - 12}" y1="{mid - 4}" x2="{x + 12}" y2="{mid - 4}" class="plate"/>')
    emit(f'<line x1="{x - 12}" y1="{mid + 4}" x2="{x + 12}" y2="{mid + 4}" class="plate"/>')
    if polarised:
        text(x - 16, mid - 8, "+", "middle", "v")
    if left:
        text(x - 16, mid - 2, name, "end", "v")
        text(x - 16, mid + 12, value, "end", "v")
    else:
        text(x + 16, mid - 2, name, "start", "v")
        text(x + 16, mid + 12, value, "start", "v")


def ground(x, y):
    wire((x, y), (x, y + 10))
    for i, half in enumerate((10, 6, 2)):
        yy = y + 10 + 4 * i
        emit(f'<line x1="{x - half}" y1="{yy}" x2="{x + half}" y2="{yy}" class="w"/>')


def transistor(cx, cy, name, kind, role):
    """Base lead ends at (cx-30, cy); the upper lead at (cx+10, cy-30), the lower at (cx+10, cy+30).
    NPN: collector up, emitter down. PNP: emitter up, collector down."""
    emit(f'<circle cx="{cx + 2}" cy="{cy}" r="21" class="part"/>')
    emit(f'<line x1="{cx - 6}" y1="{cy - 12}" x2="{cx - 6}" y2="{cy + 12}" class="bar"/>')
    wire((cx - 30, cy), (cx - 6, cy))
    wire((cx - 6, cy - 6), (cx + 10, cy - 18), (cx + 10, cy - 30))
    wire((cx - 6, cy + 6), (cx + 10, cy + 18), (cx + 10, cy + 30))
    if kind == "npn":
        # arrow on the emitter, pointing away from the base
        emit(f'<polygon points="{cx + 10},{cy + 18} {cx + 1},{cy + 16} {cx + 5},{cy + 10}" class="arrow"/>')
    else:
        # arrow on the emitter, pointing at the base
        emit(f'<polygon points="{cx - 5},{cy - 7} {cx + 4},{cy - 5} {cx},{cy - 12}" class="arrow"/>')
    text(cx + 28, cy - 4, f"{name} {'2N3904' if kind == 'npn' else '2N3906'}", "start", "v")
    text(cx + 28, cy + 10, role, "start", "n")


emit("<!-- SPDX-License-Identifier: GPL-3.0-or-later -->")
emit("<!-- Drawn by doc/adapter-schematic.py; change that and run it again. -->")
emit(f'<svg xmlns="http://www.w3.org/2000/svg" width="{WIDTH}" height="{HEIGHT}" '
     f'viewBox="0 0 {WIDTH} {HEIGHT}" font-family="DejaVu Sans, Arial, sans-serif">')
emit("""<style>
.w { fill: none; stroke: #000; stroke-width: 1.6; }
.part { fill: #fff; stroke: #000; stroke-width: 1.6; }
.plate { stroke: #000; stroke-width: 2.6; }
.bar { stroke: #000; stroke-width: 3.2; }
.arrow { fill: #000; stroke: #000; stroke-width: 1; }
.dot { fill: #000; }
.t { font-size: 14px; }
.v { font-size: 12.5px; }
.n { font-size: 11.5px; fill: #444; }
.h { font-size: 20px; font-weight: bold; }
.b { font-size: 14px; font-weight: bold; }
.box { fill: #f4f4f4; stroke: #000; stroke-width: 1.6; }
.rail12 { fill: none; stroke: #c00000; stroke-width: 2.2; }
</style>""")
emit(f'<rect x="0" y="0" width="{WIDTH}" height="{HEIGHT}" fill="#fff"/>')
text(20, 30, "tinyburn adapter: Arduino Uno, 12 V stage, target supply, target sockets", cls="h")

# --- the board ---
UX = 250  # right edge of the board, where its pins are
emit(f'<rect x="40" y="55" width="{UX - 40}" height="800" rx="8" class="box"/>')
text(145, 80, "Arduino Uno", "middle", "b")
text(145, 97, "(ATmega328P)", "middle", "v")
text(145, 830, "USB to the PC", "middle", "v")
pins = {"D7": 110, "D6": 140, "D5": 170, "D4": 200, "5V": 260, "D12": 420, "RESET": 530,
        "D11": 645, "D10": 770, "GND": 805}
notes = {"D7": "PD7, line 7", "D6": "PD6, line 6", "D5": "PD5, line 5", "D4": "PD4, line 4",
         "5V": "", "D12": "PB4, supply on", "RESET": "", "D11": "PB3, 12 V on",
         "D10": "PB2, RESET low", "GND": ""}
for name, y in pins.items():
    text(UX - 8, y + 5, name, "end", "b")
    if notes[name]:
        text(UX - 8, y + 19, notes[name], "end", "n")

# --- data lines: 470 ohm each, straight to the sockets ---
SX = 1010  # left edge of the sockets block
lines = [("D7", "R1", "line 7: MOSI (ISP) / SDI (HV)"), ("D6", "R2", "line 6: MISO (ISP) / SII (HV)"),
         ("D5", "R3", "line 5: SCK (ISP) / SDO (HV)"), ("D4", "R4", "line 4: SCI (HV only)")]
for pin, r, label in lines:
    y = pins[pin]
    resistor_h(UX, 340, y, r, "470 Ω")
    wire((340, y), (SX, y))
    text(370, y - 5, label, cls="v")

# --- 5 V rail from the board ---
y5 = pins["5V"]
wire((UX, y5), (780, y5))
text(300, y5 - 6, "+5 V", cls="b")

# --- 12 V module on the 5 V rail ---
wire((275, y5), (275, 300), (290, 300))
dot(275, y5)
emit('<rect x="290" y="282" width="110" height="86" class="box"/>')
text(345, 320, "MT3608", "middle", "b")
text(345, 336, "boost module", "middle", "v")
text(345, 352, "set to 12.2 V", "middle", "v")
text(294, 298, "IN+", cls="n")
text(294, 364, "IN−", cls="n")
text(396, 298, "OUT+", "end", "n")
text(396, 364, "OUT−", "end", "n")
wire((290, 355), (280, 355), (280, 362))
ground(280, 362)
wire((400, 355), (410, 355), (410, 362))
ground(410, 362)
# 12 V rail: module output, its load and capacitor, down to the high-side switch
emit('<polyline points="400,300 560,300" class="rail12"/>')
text(425, 292, "+12.2 V", cls="b")
dot(440, 300)
capacitor_v(440, 300, 356, "C2", "10 µF", polarised=True)
ground(440, 356)
dot(505, 300)
resistor_v(505, 300, 370, "R10", "10 kΩ")
ground(505, 370)
emit('<polyline points="560,300 560,497 710,497 710,515" class="rail12"/>')

# --- target supply switch: Q4 drives the high-side PNP Q5 ---
yd12 = pins["D12"]
hop_h(UX, 590, yd12, [560])
resistor_h(590, 650, yd12, "R5", "4.7 kΩ")
wire((650, yd12), (680, yd12))
dot(662, yd12)
resistor_v(662, yd12, yd12 + 44, "R6", "100 kΩ", left=True)
ground(662, yd12 + 44)
transistor(710, yd12, "Q4", "npn", "supply driver")
ground(720, yd12 + 30)
# Q5 emitter on the 5 V rail; its base pulled to the emitter, pulled down through R8 by Q4
dot(720, y5)
resistor_v(720, y5, 320, "R7", "10 kΩ", left=True)
dot(720, 320)
resistor_v(720, 320, yd12 - 30, "R8", "1 kΩ", left=True)
wire((720, 320), (750, 320))
transistor(780, 320, "Q5", "pnp", "supply switch")
wire((790, 290), (790, y5))
wire((780, y5), (790, y5))
# target VCC: bleeder and decoupling, then up into the sockets
yv = 380
wire((790, 350), (790, yv), (950, yv), (950, 240), (SX, 240))
dot(830, yv)
resistor_v(830, yv, yv + 70, "R9", "4.7 kΩ")
ground(830, yv + 70)
dot(905, yv)
capacitor_v(905, yv, yv + 56, "C1", "100 nF")
ground(905, yv + 56)
text(815, yv - 6, "target VCC", cls="b")

# --- RESET stage: Q2 drives the high-side PNP Q3 (12 V through R15), Q1 pulls RESET low ---
dot(590, 497)
resistor_v(590, 497, 545, "R13", "10 kΩ", left=True)
dot(590, 545)
wire((590, 545), (670, 545))
transistor(700, 545, "Q3", "pnp", "12 V switch")
resistor_v(590, 545, 615, "R14", "4.7 kΩ", left=True)
yd11 = pins["D11"]
resistor_h(UX, 520, yd11, "R11", "4.7 kΩ")
wire((520, yd11), (550, yd11))
dot(535, yd11)
resistor_v(535, yd11, yd11 + 70, "R12", "100 kΩ", left=True)
ground(535, yd11 + 70)
transistor(580, yd11, "Q2", "npn", "12 V driver")
ground(590, yd11 + 30)
# Q3 collector through R15 to RESET
resistor_v(710, 575, 690, "R15", "1 kΩ")
yr = 700
wire((710, 690), (710, yr), (978, yr), (978, 270), (SX, 270))
text(790, yr - 6, "target RESET", cls="b")
dot(770, yr)
yd10 = pins["D10"]
resistor_h(UX, 690, yd10, "R16", "4.7 kΩ")
wire((690, yd10), (730, yd10))
dot(710, yd10)
resistor_v(710, yd10, yd10 + 64, "R17", "100 kΩ", left=True)
ground(710, yd10 + 64)
transistor(760, yd10, "Q1", "npn", "RESET low")
wire((770, yd10 - 30), (770, yr))
ground(770, yd10 + 30)

# --- board ground, and the board's own RESET (only for boards that reset when the port opens) ---
wire((UX, pins["GND"]), (270, pins["GND"]))
ground(270, pins["GND"])
yb = pins["RESET"]
wire((UX, yb), (280, yb), dashed=True)
capacitor_v(280, yb, yb + 40, "C3 10 µF, optional:", "board resets on open", dashed=True)
ground(280, yb + 40)

# --- target sockets: one line per signal, the pin of each chip ---
# The 8-pin socket takes the ATtiny13 and ATtiny25/45/85, the 14-pin one the ATtiny24/44/84
# (ISP and high voltage alike), the 20-pin one the ATtiny2313/4313 (ISP only).
rows = [(110, "MOSI · SDI", "5 (PB0)", "7 (PA6)", "17 (PB5)"),
        (140, "MISO · SII", "6 (PB1)", "8 (PA5)", "18 (PB6)"),
        (170, "SCK · SDO", "7 (PB2)", "9 (PA4)", "19 (PB7)"),
        (200, "SCI", "2 (PB3)", "2 (PB0)", "—"),
        (240, "VCC", "8", "1", "20"), (270, "RESET", "1", "4", "1"), (300, "GND", "4", "14", "10")]
emit(f'<rect x="{SX}" y="62" width="{WIDTH - 10 - SX}" height="258" class="box"/>')
text((SX + WIDTH - 10) / 2, 52, "target sockets: fit one chip at a time", "middle", "b")
text(SX + 8, 84, "signal", cls="n")
columns = [(SX + 150, "8-pin", "tiny13, 25/45/85"), (SX + 250, "14-pin", "tiny24/44/84"),
           (SX + 350, "20-pin", "tiny2313/4313")]
for x, socket, chips in columns:
    text(x, 80, socket, "middle", "b")
    text(x, 94, chips, "middle", "n")
for y, signal, *pins_of_socket in rows:
    text(SX + 8, y + 5, signal, cls="v")
    for (x, _, _), pin in zip(columns, pins_of_socket):
        text(x, y + 5, pin, "middle", "v")
wire((SX, 300), (996, 300))
ground(996, 300)


# --- the three sockets' chips from above, pin 1 at the notch ---
def dip(x, y, count, labels, title):
    half = count // 2
    height = half * 20 + 10
    emit(f'<rect x="{x}" y="{y}" width="50" height="{height}" class="part"/>')
    emit(f'<path d="M{x + 17},{y} A8,8 0 0 0 {x + 33},{y}" class="w"/>')
    text(x + 25, y - 8, title, "middle", "b")
    for i in range(half):
        yy = y + 15 + 20 * i
        left, right = i + 1, count - i
        wire((x - 12, yy), (x, yy))
        wire((x + 50, yy), (x + 62, yy))
        text(x + 4, yy + 4, str(left), cls="n")
        text(x + 46, yy + 4, str(right), "end", "n")
        if left in labels:
            text(x - 16, yy + 4, labels[left], "end", "v")
        if right in labels:
            text(x + 66, yy + 4, labels[right], "start", "v")


dip(1080, 380, 8, {1: "RESET", 2: "SCI", 4: "GND", 5: "MOSI·SDI", 6: "MISO·SII", 7: "SCK·SDO",
                   8: "VCC"}, "8-pin, top view")
dip(1080, 540, 14, {1: "VCC", 2: "SCI", 4: "RESET", 7: "MOSI·SDI", 8: "MISO·SII", 9: "SCK·SDO",
                    14: "GND"}, "14-pin, top view")
dip(1290, 380, 20, {1: "RESET", 10: "GND", 17: "MOSI", 18: "MISO", 19: "SCK", 20: "VCC"},
    "20-pin, top view")

text(20, 885, "Q1, Q2, Q4: 2N3904 (or BC547) · Q3, Q5: 2N3906 (or BC557) · resistors 1/4 W · "
     "set the MT3608 module to 12.2 V with R10 fitted, before Q3 is wired to it", cls="v")
text(20, 905, "D4..D7 carry bits 4..7 of the pin-state byte; D10, D11, D12 are control bits 2, 3, 4. "
     "Every switch is off while the board's pins are inputs (R6, R12, R17).", cls="v")
emit("</svg>")
print("\n".join(out))
