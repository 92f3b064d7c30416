/*
 * Help.h --
 *
 *    Help pages and the product's web pages in the user's web browser.
 *    The browser is the command template "webBrowser" of the user's own
 *    settings (never of a machine's configuration file), run as an
 *    argument vector with "%s" replaced by the address; the default
 *    browser is first asked over the X window-property remote-control
 *    protocol, with a time-out on its answers.
 */
#ifndef GUI_HELP_H
#define GUI_HELP_H

#include "gui/GuiX.h"

#include <string>
#include <vector>

void GX_InitHelp(Display *dpy);
/* Also declared in core/GuiServices.h: the page of "tag.<helpTag>". */
void GX_ShowHelp(const char *helpTag);
void GX_RegisterHelp(const void *key, const char *helpTag);
void GX_HelpFor(const void *key);
void GX_OpenURL(const char *address);

enum ProductPage { GX_PAGE_HOME, GX_PAGE_PRODUCTS, GX_PAGE_SUPPORT };
const char *GX_ProductPage(ProductPage page);

/* The template split at blanks into words, each "%s" in a word replaced
 * by the address as it is (no quoting, no further expansion). */
std::vector<std::string> GX_BrowserArgv(const char *templ, const char *address);
/* Starts argv in the background, never through a shell; the child's
 * child runs it, so nothing is left to reap.  False when it could not
 * be started (not found, not executable). */
bool GX_StartDetached(const std::vector<std::string> &argv);

/* The remote-control protocol: runs commands (null-terminated) on the
 * browser window, or finds one when window is 0.  0 done, 3 the browser
 * wants more, 4 or 5 its refusal, 6 the window went away, its answer was
 * unreadable or did not come within timeoutMs, 7 no usable window or
 * lock trouble, -1 no browser on the display. */
int Browser_RemoteCommands(Display *dpy, Window window, const char *const *commands, int timeoutMs);
enum { BROWSER_TIMEOUT_MS = 10000 };

#endif // GUI_HELP_H
