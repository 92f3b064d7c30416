/*
 * VGATerminal.cpp --
 *
 *    The text-terminal back end of the VGA device.  Output: each text
 *    cell the update tick draws is written at its place with an ANSI
 *    cursor move (left out when the terminal's cursor is already there),
 *    the attribute is not shown; the guest's cursor is shown or hidden;
 *    output is flushed at the start of every tick.  Input: the terminal
 *    is raw while the machine runs; characters read from it at every
 *    tick become set-1 key strokes of a US keyboard, which go to the
 *    front end's key layer as raw bytes.
 */
#include "display/vga/VGATerminal.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "core/host/HostLinux.h"
#include "display/input/MKSKeys.h"
#include "display/vga/VGA.h"
#include "lib/config/Config.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

enum : uint8_t { KEY_SHIFT = 1, KEY_CONTROL = 2 };
enum : uint32_t { TERM_STATE_ID = 1 }; // the block's terminalState word while live
const int kWholeScreen = 1 << 16;      // past any screen's pixels

struct TermKey {
   uint16_t code; // set-1 make code, 0 = no key
   uint8_t flags;
};

constexpr std::array<TermKey, 128>
TermMakeTable()
{
   std::array<TermKey, 128> t{};
   const uint8_t letters[26] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17,
                                0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13,
                                0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
   for (int i = 0; i < 26; i++) {
      t['a' + i] = {letters[i], 0};
      t['A' + i] = {letters[i], KEY_SHIFT};
      t[1 + i] = {letters[i], KEY_CONTROL};
   }
   t[8] = {0x0E, 0};
   t[9] = {0x0F, 0};
   t[13] = {0x1C, 0};
   t[127] = {0x0E, 0};
   t[' '] = {0x39, 0};
   for (int i = 1; i <= 9; i++) {
      t['0' + i] = {(uint16_t)(0x01 + i), 0};
   }
   t['0'] = {0x0B, 0};
   const char plain[] = "-=[];'`\\,./";
   const char shifted[] = "_+{}:\"~|<>?";
   const uint8_t codes[] = {0x0C, 0x0D, 0x1A, 0x1B, 0x27, 0x28, 0x29, 0x2B, 0x33, 0x34, 0x35};
   for (int i = 0; i < 11; i++) {
      t[(uint8_t)plain[i]] = {codes[i], 0};
      t[(uint8_t)shifted[i]] = {codes[i], KEY_SHIFT};
   }
   const char digitsShifted[] = "!@#$%^&*()";
   for (int i = 0; i < 10; i++) {
      t[(uint8_t)digitsShifted[i]] = {(uint16_t)(0x02 + i), KEY_SHIFT};
   }
   return t;
}

constexpr std::array<TermKey, 128> kCharTable = TermMakeTable();

struct VGATermState {
   int col, row;         // the terminal's cursor as last sent; (-1, -1): not known
   struct termios saved; // descriptor 0's settings at power-on
   struct termios raw;
   bool savedValid;
   bool *enableInput;
   bool *enableOutput;
   VM *vm;
   VGAShared *block;
   bool utf8;             // the terminal shows UTF-8
   bool redraw;           // a message was printed over the mirrored screen
   MsgCallbacks msgSaved; // the message layer's hooks before ours
};

/*
 * The VGA's code page as UTF-8, one entry per character code: the glyphs
 * of the control codes (0x01 to 0x1F) and of 0x7F to 0xFF are what the
 * adapter's font shows there.  0x00 and 0xFF show blank.
 */
const char *const kCodePageUtf8[256] = {
   " ",
   "\xE2\x98\xBA",
   "\xE2\x98\xBB",
   "\xE2\x99\xA5",
   "\xE2\x99\xA6",
   "\xE2\x99\xA3",
   "\xE2\x99\xA0",
   "\xE2\x80\xA2",
   "\xE2\x97\x98",
   "\xE2\x97\x8B",
   "\xE2\x97\x99",
   "\xE2\x99\x82",
   "\xE2\x99\x80",
   "\xE2\x99\xAA",
   "\xE2\x99\xAB",
   "\xE2\x98\xBC",
   "\xE2\x96\xBA",
   "\xE2\x97\x84",
   "\xE2\x86\x95",
   "\xE2\x80\xBC",
   "\xC2\xB6",
   "\xC2\xA7",
   "\xE2\x96\xAC",
   "\xE2\x86\xA8",
   "\xE2\x86\x91",
   "\xE2\x86\x93",
   "\xE2\x86\x92",
   "\xE2\x86\x90",
   "\xE2\x88\x9F",
   "\xE2\x86\x94",
   "\xE2\x96\xB2",
   "\xE2\x96\xBC",
   " ",
   "!",
   "\"",
   "#",
   "$",
   "%",
   "&",
   "'",
   "(",
   ")",
   "*",
   "+",
   ",",
   "-",
   ".",
   "/",
   "0",
   "1",
   "2",
   "3",
   "4",
   "5",
   "6",
   "7",
   "8",
   "9",
   ":",
   ";",
   "<",
   "=",
   ">",
   "?",
   "@",
   "A",
   "B",
   "C",
   "D",
   "E",
   "F",
   "G",
   "H",
   "I",
   "J",
   "K",
   "L",
   "M",
   "N",
   "O",
   "P",
   "Q",
   "R",
   "S",
   "T",
   "U",
   "V",
   "W",
   "X",
   "Y",
   "Z",
   "[",
   "\\",
   "]",
   "^",
   "_",
   "`",
   "a",
   "b",
   "c",
   "d",
   "e",
   "f",
   "g",
   "h",
   "i",
   "j",
   "k",
   "l",
   "m",
   "n",
   "o",
   "p",
   "q",
   "r",
   "s",
   "t",
   "u",
   "v",
   "w",
   "x",
   "y",
   "z",
   "{",
   "|",
   "}",
   "~",
   "\xE2\x8C\x82",
   "\xC3\x87",
   "\xC3\xBC",
   "\xC3\xA9",
   "\xC3\xA2",
   "\xC3\xA4",
   "\xC3\xA0",
   "\xC3\xA5",
   "\xC3\xA7",
   "\xC3\xAA",
   "\xC3\xAB",
   "\xC3\xA8",
   "\xC3\xAF",
   "\xC3\xAE",
   "\xC3\xAC",
   "\xC3\x84",
   "\xC3\x85",
   "\xC3\x89",
   "\xC3\xA6",
   "\xC3\x86",
   "\xC3\xB4",
   "\xC3\xB6",
   "\xC3\xB2",
   "\xC3\xBB",
   "\xC3\xB9",
   "\xC3\xBF",
   "\xC3\x96",
   "\xC3\x9C",
   "\xC2\xA2",
   "\xC2\xA3",
   "\xC2\xA5",
   "\xE2\x82\xA7",
   "\xC6\x92",
   "\xC3\xA1",
   "\xC3\xAD",
   "\xC3\xB3",
   "\xC3\xBA",
   "\xC3\xB1",
   "\xC3\x91",
   "\xC2\xAA",
   "\xC2\xBA",
   "\xC2\xBF",
   "\xE2\x8C\x90",
   "\xC2\xAC",
   "\xC2\xBD",
   "\xC2\xBC",
   "\xC2\xA1",
   "\xC2\xAB",
   "\xC2\xBB",
   "\xE2\x96\x91",
   "\xE2\x96\x92",
   "\xE2\x96\x93",
   "\xE2\x94\x82",
   "\xE2\x94\xA4",
   "\xE2\x95\xA1",
   "\xE2\x95\xA2",
   "\xE2\x95\x96",
   "\xE2\x95\x95",
   "\xE2\x95\xA3",
   "\xE2\x95\x91",
   "\xE2\x95\x97",
   "\xE2\x95\x9D",
   "\xE2\x95\x9C",
   "\xE2\x95\x9B",
   "\xE2\x94\x90",
   "\xE2\x94\x94",
   "\xE2\x94\xB4",
   "\xE2\x94\xAC",
   "\xE2\x94\x9C",
   "\xE2\x94\x80",
   "\xE2\x94\xBC",
   "\xE2\x95\x9E",
   "\xE2\x95\x9F",
   "\xE2\x95\x9A",
   "\xE2\x95\x94",
   "\xE2\x95\xA9",
   "\xE2\x95\xA6",
   "\xE2\x95\xA0",
   "\xE2\x95\x90",
   "\xE2\x95\xAC",
   "\xE2\x95\xA7",
   "\xE2\x95\xA8",
   "\xE2\x95\xA4",
   "\xE2\x95\xA5",
   "\xE2\x95\x99",
   "\xE2\x95\x98",
   "\xE2\x95\x92",
   "\xE2\x95\x93",
   "\xE2\x95\xAB",
   "\xE2\x95\xAA",
   "\xE2\x94\x98",
   "\xE2\x94\x8C",
   "\xE2\x96\x88",
   "\xE2\x96\x84",
   "\xE2\x96\x8C",
   "\xE2\x96\x90",
   "\xE2\x96\x80",
   "\xCE\xB1",
   "\xC3\x9F",
   "\xCE\x93",
   "\xCF\x80",
   "\xCE\xA3",
   "\xCF\x83",
   "\xC2\xB5",
   "\xCF\x84",
   "\xCE\xA6",
   "\xCE\x98",
   "\xCE\xA9",
   "\xCE\xB4",
   "\xE2\x88\x9E",
   "\xCF\x86",
   "\xCE\xB5",
   "\xE2\x88\xA9",
   "\xE2\x89\xA1",
   "\xC2\xB1",
   "\xE2\x89\xA5",
   "\xE2\x89\xA4",
   "\xE2\x8C\xA0",
   "\xE2\x8C\xA1",
   "\xC3\xB7",
   "\xE2\x89\x88",
   "\xC2\xB0",
   "\xE2\x88\x99",
   "\xC2\xB7",
   "\xE2\x88\x9A",
   "\xE2\x81\xBF",
   "\xC2\xB2",
   "\xE2\x96\xA0",
   " ",
};

VGATermState *term;
VGATermKeySink keySink;
int inFd = 0;
FILE *outFile;

FILE *
TermOut(void)
{
   return outFile != nullptr ? outFile : stdout;
}

bool
TermOutput(void)
{
   return term != nullptr && term->enableOutput != nullptr && *term->enableOutput;
}

bool
TermInput(void)
{
   return term != nullptr && term->enableInput != nullptr && *term->enableInput;
}

int
TermColumns(const VGAShared *b)
{
   return b->bytesPerClock != 0 ? (int)(b->width / b->bytesPerClock) : 0;
}

void
TermTakeTerminal(void)
{
   if (!term->savedValid) {
      term->savedValid = Host_GetTermios(inFd, &term->saved) == 0;
      term->raw = term->saved;
      Host_MakeRawTermios(&term->raw);
   }
   if (term->savedValid) {
      Host_SetTermios(inFd, &term->raw);
   }
}

void
TermGiveTerminal(void)
{
   if (term->savedValid) {
      Host_SetTermios(inFd, &term->saved);
   }
}

void
TermKeyboardSink(VM *, const uint8_t *bytes, int count)
{
   MKSKB_RawBytes(bytes, count);
}

/* The terminal's character set, as the C library would take it from the
 * environment, without changing the process's locale. */
bool
TermIsUtf8(void)
{
   const char *names[] = {"LC_ALL", "LC_CTYPE", "LANG"};
   for (const char *name : names) {
      const char *v = getenv(name);
      if (v != nullptr && v[0] != 0) {
         return strcasestr(v, "UTF-8") != nullptr || strcasestr(v, "utf8") != nullptr;
      }
   }
   return false;
}


/*
 * Every message the message layer prints lands on the same terminal and
 * scrolls the mirrored screen; the next tick draws it all again.
 */
int
TermAfterPost(MsgSeverity severity, const char *key, const char *text)
{
   int r = term->msgSaved.post != nullptr ? term->msgSaved.post(severity, key, text) : 0;
   term->redraw = true;
   return r;
}

int
TermAfterQuestion(const MsgButtonList *buttons, const char *text)
{
   int r = term->msgSaved.question != nullptr ? term->msgSaved.question(buttons, text) : 0;
   term->redraw = true;
   return r;
}

int
TermAfterHint(const char *key, const char *text, int type)
{
   int r = term->msgSaved.hint != nullptr ? term->msgSaved.hint(key, text, type) : 0;
   term->redraw = true;
   return r;
}

int
TermAfterProgress(const char *text, int percent, bool cancelable)
{
   int r =
      term->msgSaved.progress != nullptr ? term->msgSaved.progress(text, percent, cancelable) : 0;
   term->redraw = true;
   return r;
}

void
TermWatchMessages(void)
{
   Msg_GetCallbacks(&term->msgSaved);
   MsgCallbacks mine = term->msgSaved;
   mine.post = TermAfterPost;
   mine.question = TermAfterQuestion;
   mine.hint = TermAfterHint;
   mine.progress = TermAfterProgress;
   Msg_SetCallbacks(&mine);
}


bool
VGATerm_PowerOn(VGAShared *b, VM *vm)
{
   VGATermState *s = static_cast<VGATermState *>(calloc(1, sizeof *s));
   if (s == nullptr) {
      Msg_Append("msg.vgaterm.noMem", "Cannot allocate memory for VGA terminal interface.\n");
      return false;
   }
   s->enableInput = Config_GetBoolPtr(FALSE, "vga.term.enableInput");
   s->enableOutput = Config_GetBoolPtr(FALSE, "vga.term.enableOutput");
   s->vm = vm;
   s->block = b;
   s->utf8 = TermIsUtf8();
   term = s;
   TermWatchMessages();
   b->terminalState = TERM_STATE_ID;
   if (TermInput()) {
      TermTakeTerminal();
   }
   s->col = 0;
   s->row = 0;
   if (TermOutput()) {
      fputs("\033[2J\033[H", TermOut()); // clear, and the first row starts at the top
   }
   return true;
}

/* Gives the terminal back and frees the state, so that a powered-off
 * machine leaves no raw terminal behind. */
void
VGATermPowerOff(VGAShared *b)
{
   if (term == nullptr) {
      return;
   }
   TermGiveTerminal();
   if (TermOutput()) {
      fflush(TermOut());
   }
   Msg_SetCallbacks(&term->msgSaved);
   free(term);
   term = nullptr;
   b->terminalState = 0;
}

void
VGATermSuspend(VGAShared *, bool)
{
   if (TermOutput()) {
      fputs("\033[26;0H\033[?25h", TermOut());
      fflush(TermOut());
   }
   if (TermInput()) {
      TermGiveTerminal();
   }
}

void
VGATermResume(VGAShared *)
{
   if (TermInput()) {
      TermTakeTerminal();
   }
}

void
VGATermDrawChar(VGAShared *b, uint8_t ch, uint8_t, int col, int row)
{
   if (!TermOutput()) {
      return;
   }
   FILE *out = TermOut();
   if (term->col != col || term->row != row) {
      fprintf(out, "\033[%d;%dH", row + 1, col + 1);
   }
   if (term->utf8) {
      fputs(kCodePageUtf8[ch], out);
   } else {
      fputc(ch >= 0x20 && ch < 0x7F ? ch : 0x7F, out);
   }
   if (col + 1 == TermColumns(b)) {
      term->col = term->row = -1;
   } else {
      term->col = col + 1;
      term->row = row;
   }
}

void
VGATermCursor(VGAShared *b, int col, int row)
{
   if (!TermOutput()) {
      return;
   }
   if (col >= 0 && col < TermColumns(b) && row >= 0 && row < (int)b->height) {
      if (col != term->col || row != term->row) {
         fprintf(TermOut(), "\033[%d;%dH\033[?25h", row + 1, col + 1);
         term->col = col;
         term->row = row;
      }
   } else {
      fputs("\033[?25l", TermOut());
      term->col = term->row = -1;
   }
}

/* Reads what was typed without ever waiting: a descriptor that is not a
 * raw terminal (a pipe, a file) would otherwise block the machine. */
void
VGATermReadKeys(VGAShared *)
{
   if (!TermInput()) {
      return;
   }
   for (;;) {
      struct pollfd p = {inFd, POLLIN, 0};
      uint8_t ch;
      if (poll(&p, 1, 0) != 1 || !(p.revents & POLLIN) || read(inFd, &ch, 1) != 1) {
         return;
      }
      if (ch >= 128 || kCharTable[ch].code == 0) {
         Log("KEYBOARD: Character 0x%02x has no code\n", ch);
         continue;
      }
      const TermKey &k = kCharTable[ch];
      uint8_t seq[6];
      int n = 0;
      if (k.flags & KEY_SHIFT)
         seq[n++] = 0x2A;
      if (k.flags & KEY_CONTROL)
         seq[n++] = 0x1D;
      seq[n++] = (uint8_t)k.code;
      seq[n++] = (uint8_t)(k.code | 0x80);
      if (k.flags & KEY_SHIFT)
         seq[n++] = 0xAA;
      if (k.flags & KEY_CONTROL)
         seq[n++] = 0x9D;
      (keySink != nullptr ? keySink : TermKeyboardSink)(term->vm, seq, n);
   }
}

/* Every tick starts by taking what was typed since the last one, so a
 * key waits at most a tick, and by sending the last tick's output. */
void
VGATermTickStart(VGAShared *b)
{
   VGATermReadKeys(b);
   if (!TermOutput()) {
      return;
   }
   if (term->redraw) {
      /* Where the message left the cursor is not known: every cell is
       * placed again. */
      term->redraw = false;
      term->col = term->row = -1;
      fputs("\033[2J", TermOut());
      VGA_MarkChanged(b, 0, 0, kWholeScreen, kWholeScreen, false);
   }
   fflush(TermOut());
}

} // namespace


const VGABackend VGATerm_Backend = {
   nullptr,          // 0 init
   nullptr,          // 1 exit
   VGATerm_PowerOn,  // 2
   VGATermPowerOff,  // 3
   VGATermSuspend,   // 4
   VGATermResume,    // 5
   nullptr,          // 6
   nullptr,          // 7
   nullptr,          // 8
   VGATermDrawChar,  // 9
   VGATermCursor,    // 10
   nullptr,          // 11
   VGATermReadKeys,  // 12
   VGATermTickStart, // 13
   nullptr,          // 14
};


void
VGATerm_SetKeySink(VGATermKeySink sink)
{
   keySink = sink;
}


void
VGATerm_SetStreams(int fd, FILE *out)
{
   inFd = fd;
   outFile = out;
}
