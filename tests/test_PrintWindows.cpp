/*
 * Builds PrintWindow panels on a real 800 x 600 SDL window and compares their surfaces and the
 * screen pixel by pixel with the expected layout, shadows, text and error reports. A global
 * environment sets up the window and the font library before the tests. The Panel subclass then
 * lets each test construct a panel, call Blit and look at the protected surfaces that result. Two
 * interposed SDL functions keep a count of live surfaces, which tests read before a panel is built
 * and after it is destroyed to find leaks. Screen comparisons allow a small tolerance, while
 * comparisons inside a panel's own surfaces are exact.
 */
#include "PrintWindows.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

// Surfaces alive, counted by standing in front of SDL's own creation and release (the
// font library's renderings go through the same two functions). Leak checkers cannot see
// a forgotten surface: its stack ends inside the system's SDL.
static long g_liveSurfaces = 0;

// Defined in the executable with C linkage and SDL's exact signature, so the dynamic linker binds
// calls made by the shared libraries to it as well. A differing signature would pass wrong
// arguments on to the real function.
extern "C" SDL_Surface* SDL_CreateRGBSurface(Uint32 flags, int w, int h, int depth, Uint32 rmask,
                                             Uint32 gmask, Uint32 bmask, Uint32 amask)
{
    using Create = SDL_Surface* (*)(Uint32, int, int, int, Uint32, Uint32, Uint32, Uint32);
    // RTLD_NEXT looks for the next definition after this one; a plain lookup could find this
    // function again and recurse without end. The static makes the lookup happen once.
    static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "SDL_CreateRGBSurface"));
    SDL_Surface* s = real(flags, w, h, depth, rmask, gmask, bmask, amask);
    // A failed creation gives no surface to free later, so counting it would leave the balance one
    // too high.
    if (s != nullptr)
        g_liveSurfaces++;
    return s;
}

extern "C" void SDL_FreeSurface(SDL_Surface* s)
{
    using Free = void (*)(SDL_Surface*);
    static const Free real = reinterpret_cast<Free>(dlsym(RTLD_NEXT, "SDL_FreeSurface"));
    // Freeing null releases nothing and must not lower the count. The test is made before the real
    // call, while the pointer is still valid.
    if (s != nullptr)
        g_liveSurfaces--;
    real(s);
}

namespace {

const char* const kInfoTitle = "Info /!\\";
// Four newlines make five lines. The space after the last word belongs to the text and must
// survive the wrapping.
const char* const kInfoText = "New Game\nContinue Game\nMagasin\nEditeur\nQuitter ";
const SDL_Rect kPanelRect = {0, 0, 500, 500};

// One 800 x 600 window and the font library for the whole program, as the main program has.
class PanelEnvironment : public testing::Environment
{
public:
    void SetUp() override
    {
        // Fills the global that the helpers read through sdl->Screen(); panels are built and drawn
        // only after this.
        sdl = new SDL(800, 600, "panel tests", false);
        ASSERT_EQ(TTF_Init(), 0) << TTF_GetError();
        // The resource folder is chosen at the first call: the test's working directory's,
        // so that a test run from an empty folder finds no font there.
        ResourcePath("rsrc");
    }
    void TearDown() override { TTF_Quit(); }
};
// The initializer registers the environment before main runs, so no main function of its own is
// needed here. GoogleTest takes ownership of the object and deletes it.
testing::Environment* const kEnvironment =
    testing::AddGlobalTestEnvironment(new PanelEnvironment);

// Opens the panel's protected state to the tests.
struct Panel : PrintWindow
{
    using PrintWindow::PrintWindow;
    using PrintWindow::blackBorder;
    using PrintWindow::buttons;
    using PrintWindow::cursSurf;
    using PrintWindow::greyCenter;
    using PrintWindow::m_font;
    using PrintWindow::m_font2;
    using PrintWindow::m_txt;
    using PrintWindow::nLineShow;
    using PrintWindow::page;
    using PrintWindow::titleSurf;
    using PrintWindow::txtSurf;
    using PrintWindow::whiteBack;

    // Copies the first nLignes entries into strings, so that a test compares contents with an
    // expected list and not pointers.
    std::vector<std::string> Lines() const
    {
        std::vector<std::string> out;
        for (int i = 0; i < m_txt.nLignes; i++)
            out.emplace_back(m_txt.txt[i]);
        return out;
    }
};

struct Rgb
{
    int r, g, b;
};

bool operator==(Rgb a, Rgb b) { return a.r == b.r && a.g == b.g && a.b == b.b; }

std::ostream& operator<<(std::ostream& os, Rgb c)
{
    return os << "(" << c.r << ", " << c.g << ", " << c.b << ")";
}

// A panel's surfaces are copied onto the screen at opacity 250: the screen keeps up to
// 5/255 of what lay below.
bool Near(Rgb a, Rgb b, int tolerance = 6)
{
    // At opacity 250 a channel can be off by 255 * 5 / 255 = 5 when black lies over full blue; the
    // default of 6 leaves one more step for rounding.
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
           std::abs(a.b - b.b) <= tolerance;
}

// Reads one pixel of a surface with 1 or 4 bytes per pixel. The coordinates are not checked, so
// they must lie inside the surface. Another pixel size records a test failure and goes on with
// value 0.
Rgb Pixel(SDL_Surface* s, int x, int y)
{
    SDL_LockSurface(s);
    // Rows are pitch bytes apart, which can be more than width times pixel size, so the row offset
    // must not be computed from the width.
    const Uint8* p = static_cast<const Uint8*>(s->pixels) + y * s->pitch +
                     x * s->format->BytesPerPixel;
    Uint32 value = 0;
    switch (s->format->BytesPerPixel) {
    case 1: value = *p; break;
    case 4: value = *reinterpret_cast<const Uint32*>(p); break;
    default: ADD_FAILURE() << "unexpected pixel size"; break;
    }
    SDL_UnlockSurface(s);
    Uint8 r, g, b;
    // Converts through the surface's own format, palette included, so colours from surfaces of
    // different formats can be compared.
    SDL_GetRGB(value, s->format, &r, &g, &b);
    return {r, g, b};
}

Rgb ScreenPixel(int x, int y) { return Pixel(sdl->Screen(), x, y); }

void FillScreen(Rgb c)
{
    SDL_Surface* screen = sdl->Screen();
    SDL_FillRect(screen, nullptr, SDL_MapRGB(screen->format, c.r, c.g, c.b));
}

SDL_Surface* NewSurface(int w, int h, Rgb fill)
{
    // Zero masks let SDL choose the usual ones for 32 bits, without an alpha channel; this is what
    // makes a whole-surface opacity set with SDL_SetAlpha take effect. The caller must free the
    // result.
    SDL_Surface* s = SDL_CreateRGBSurface(SDL_SWSURFACE, w, h, 32, 0, 0, 0, 0);
    SDL_FillRect(s, nullptr, SDL_MapRGB(s->format, fill.r, fill.g, fill.b));
    return s;
}

// What SDL makes of a black line of the given width and opacity copied over `base`.
Rgb Shaded(Rgb base, int alpha, int width, int x)
{
    // The expected shade comes from a real SDL copy and not from a formula, so it carries the same
    // rounding as the blending in the panel and can be compared exactly. Both helper surfaces are
    // freed here, which keeps the live count unchanged.
    SDL_Surface* dest = NewSurface(width, 1, base);
    SDL_Surface* line = NewSurface(width, 1, {0, 0, 0});
    SDL_SetAlpha(line, SDL_SRCALPHA, static_cast<Uint8>(alpha));
    SDL_BlitSurface(line, nullptr, dest, nullptr);
    const Rgb out = Pixel(dest, x, 0);
    SDL_FreeSurface(line);
    SDL_FreeSurface(dest);
    return out;
}

// Checks that every pixel of `s` that is fully `ink` shows on the screen at (x + i, y + j).
void ExpectDrawnAt(SDL_Surface* s, int x, int y, Rgb ink, const char* what)
{
    // A fatal assertion leaves only this helper; the calling test continues with its next
    // statement.
    ASSERT_NE(s, nullptr) << what;
    const Rgb key = {255, 0, 255};
    // Flattening onto magenta separates solid ink from smoothed edges. A half-transparent black or
    // cyan pixel keeps some red from the magenta, so it differs from the ink and is skipped, since
    // its colour on screen depends on what lies below.
    SDL_Surface* flat = NewSurface(s->w, s->h, key);
    SDL_BlitSurface(s, nullptr, flat, nullptr);
    int inked = 0, misplaced = 0;
    for (int j = 0; j < s->h; j++)
        for (int i = 0; i < s->w; i++) {
            if (!(Pixel(flat, i, j) == ink))
                continue;
            inked++;
            if (!Near(ScreenPixel(x + i, y + j), ink))
                misplaced++;
        }
    SDL_FreeSurface(flat);
    // Without this check a blank surface would pass, having no ink that could be misplaced.
    EXPECT_GT(inked, 0) << what;
    EXPECT_EQ(misplaced, 0) << what << " is not drawn at (" << x << ", " << y << ")";
}

// Captures what a piece of code writes to standard error.
template <typename F>
std::string Stderr(F&& f)
{
    // GoogleTest allows one capture of stderr at a time, so calls to this helper must not be
    // nested.
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

// The count includes the two dot entries and the descriptor of the directory being read. These are
// the same in every call, so only the difference between two counts has a meaning.
int OpenFileCount()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr)
            n++;
        closedir(d);
    }
    return n;
}

// Runs the test body from an empty folder, where the font cannot be found.
class InEmptyFolder
{
public:
    InEmptyFolder()
    {
        // A writable array is needed because mkdtemp replaces the six X characters in place.
        char tmpl[] = "/tmp/panel_nofont_XXXXXX";
        // The order matters: the current folder is saved before it is left, and the short circuit
        // stops at the first step that fails.
        if (getcwd(home_, sizeof home_) == nullptr || mkdtemp(tmpl) == nullptr ||
            chdir(tmpl) != 0)
            ADD_FAILURE() << "cannot move to an empty folder";
        dir_ = tmpl;
    }
    ~InEmptyFolder()
    {
        // Going back comes first, so that later tests find the font again through the relative
        // resource folder. The rmdir then works only if the test left the folder empty.
        if (chdir(home_) != 0)
            ADD_FAILURE() << "cannot come back to " << home_;
        rmdir(dir_.c_str());
    }

private:
    char home_[PATH_MAX] = {};
    std::string dir_;
};

// The panel used by the program: 500 x 500 at (0, 0), opacity 250, the information text.
class InfoPanel : public testing::Test
{
protected:
    void SetUp() override
    {
        // The panel is built but not yet drawn; each test calls Blit itself. The screen is filled
        // with blue, a colour that none of the expected panel parts has, so an undrawn spot stands
        // out.
        panel_ = new Panel(kInfoTitle, kInfoText, kPanelRect, 250);
        FillScreen(kScreen);
    }
    void TearDown() override { delete panel_; }

    static constexpr Rgb kScreen = {0, 0, 255};
    Panel* panel_ = nullptr;
};

TEST_F(InfoPanel, PreparedSurfacesHaveThePanelsSizes)
{
    struct Case
    {
        const char* what;
        SDL_Surface* s;
        int w, h;
    };
    // For the 500 x 500 panel the white background loses 2 each way, giving 498. The grey band is
    // 500 - 6 = 494 wide and half the background high, 498 / 2 = 249.
    const Case cases[] = {
        {"top and bottom border", panel_->blackBorder[0], 500, 2},
        {"side border", panel_->blackBorder[1], 2, 500},
        {"white background W x H", panel_->whiteBack, 498, 498},
        {"grey band G x E", panel_->greyCenter, 494, 249},
        {"buttons", panel_->buttons, 64, 64},
    };
    for (const Case& c : cases) {
        ASSERT_NE(c.s, nullptr) << c.what;
        EXPECT_EQ(c.s->w, c.w) << c.what;
        EXPECT_EQ(c.s->h, c.h) << c.what;
    }
}

TEST_F(InfoPanel, BlitPlacesFrameBackgroundBandAndButtons)
{
    panel_->Blit();
    SDL_Surface* back = panel_->whiteBack;
    SDL_Surface* band = panel_->greyCenter;
    const Rgb black = {0, 0, 0}, yellow = {155, 155, 0}, red = {155, 0, 0};
    struct Case
    {
        const char* what;
        int x, y;
        Rgb expected;
    };
    // Background expectations are read from the panel's surfaces, so their shadows are taken into
    // account. The background starts at (2, 2) and the band at (4, 144): screen (3, 144) is
    // background pixel (1, 142), and the band ends at x 4 + 493 = 497, y 144 + 248 = 392. Most
    // edges are tested on both sides, so a shift by one pixel shows up.
    const Case cases[] = {
        {"top border", 250, 0, black},
        {"top border, second row", 250, 1, black},
        {"left border", 0, 250, black},
        {"right border, outside the rectangle", 500, 250, black},
        {"right border, second column", 501, 250, black},
        {"bottom border, outside the rectangle", 250, 500, black},
        {"bottom border, second row", 250, 501, black},
        {"screen right of the frame", 502, 250, kScreen},
        {"screen below the frame", 250, 502, kScreen},
        {"white background, top left", 2, 2, Pixel(back, 0, 0)},
        {"white background, bottom right", 499, 499, Pixel(back, 497, 497)},
        {"grey band, top left at (4, 144)", 4, 144, Pixel(band, 0, 0)},
        {"left of the grey band", 3, 144, Pixel(back, 1, 142)},
        {"above the grey band", 4, 143, Pixel(back, 2, 141)},
        {"grey band, bottom right", 497, 392, Pixel(band, 493, 248)},
        {"right of the grey band", 498, 392, Pixel(back, 496, 390)},
        {"below the grey band", 497, 393, Pixel(back, 495, 391)},
        {"left button's square at (83, 415)", 83, 415, yellow},
        {"left button's square, last pixel", 98, 430, yellow},
        {"left button's dark part", 99, 415, black},
        {"left button's dark corner", 114, 446, black},
        {"left of the left button", 82, 415, Pixel(back, 80, 413)},
        {"below the left button", 83, 447, Pixel(back, 81, 445)},
        {"right button's square at (415, 415)", 415, 415, red},
        {"right button's square, last pixel", 430, 430, red},
        {"right button's dark part", 431, 431, black},
        {"left of the right button", 414, 415, Pixel(back, 412, 413)},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(Near(ScreenPixel(c.x, c.y), c.expected))
            << c.what << ": " << ScreenPixel(c.x, c.y) << " instead of " << c.expected;
}

TEST_F(InfoPanel, BlitPlacesTitleTextAndPageIndicator)
{
    // Must come before the checks, because the page indicator is rendered during Blit.
    panel_->Blit();
    ASSERT_NE(panel_->titleSurf, nullptr);
    ASSERT_EQ(panel_->txtSurf.size(), 5u);
    ASSERT_NE(panel_->page, nullptr);
    const Rgb black = {0, 0, 0}, cyan = {0, 255, 255};

    ExpectDrawnAt(panel_->titleSurf, 2 + (498 - panel_->titleSurf->w) / 2, 51, black,
                  "title, centred, top at y 51");
    int penY = 168;
    for (size_t j = 0; j < panel_->txtSurf.size(); j++) {
        ExpectDrawnAt(panel_->txtSurf[j], 4, penY, black, "text line");
        // Each line moves the pen down by its own height, with no extra gap.
        penY += panel_->txtSurf[j]->h;
    }
    EXPECT_EQ(panel_->nLineShow, 5);
    ExpectDrawnAt(panel_->page, 498 - panel_->page->w, 144, cyan,
                  "page indicator, right edge at x 498, top at y 144");

    // The indicator reads "(0 / 5)": first line shown, number of lines.
    int w = 0, h = 0;
    // The rendered characters cannot be read back from a surface, so the size of the expected
    // string in the same font stands in for its content.
    ASSERT_EQ(TTF_SizeText(panel_->m_font2, "(0 / 5)", &w, &h), 0);
    EXPECT_EQ(panel_->page->w, w);
    EXPECT_EQ(panel_->page->h, h);
}

TEST_F(InfoPanel, PageIndicatorIsRenderedAnewOnEveryBlit)
{
    for (int k = 0; k < 3; k++) {
        // Wiping the screen each time prevents an indicator left from the previous round from
        // satisfying the check.
        FillScreen(kScreen);
        panel_->Blit();
        ASSERT_NE(panel_->page, nullptr);
        ExpectDrawnAt(panel_->page, 498 - panel_->page->w, 144, {0, 255, 255},
                      "page indicator");
    }
}

TEST_F(InfoPanel, HiddenPanelDrawsNothing)
{
    // A first visible Blit gives the indicator and the line count real values, so the later
    // comparison shows that the hidden Blit left them alone.
    panel_->Blit();
    SDL_Surface* page = panel_->page;
    const int shown = panel_->nLineShow;

    FillScreen(kScreen);
    panel_->SetShow(false);
    panel_->Blit();
    int changed = 0;
    for (int y = 0; y < 600; y++)
        for (int x = 0; x < 800; x++)
            changed += !(ScreenPixel(x, y) == kScreen);
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(panel_->page, page);
    EXPECT_EQ(panel_->nLineShow, shown);
}

// Opacity of every shadow row: starts at `began` and fades by `intensite` over the
// shadow's height, never below 0.
TEST_F(InfoPanel, WhiteBackgroundShadowFadesOver251Rows)
{
    const Rgb white = {255, 255, 255};
    struct Row
    {
        int index, alpha;
    };
    // The values fit a fall of about 0.16 per row, cut to a whole number: row 100 gives 30 - 16 =
    // 14, row 181 gives 1.04, so 1, and row 182 gives 0.88, so 0. The rows around these steps are
    // the ones that reveal a wrong slope or rounding.
    const Row rows[] = {{0, 30},  {1, 29},   {2, 29},   {10, 28}, {100, 14},
                        {180, 1}, {181, 1},  {182, 0},  {250, 0}};
    SDL_Surface* back = panel_->whiteBack;
    for (const Row& r : rows) {
        // The shadow begins at row 2 of the background and covers 251 rows, 2 to 252, and columns
        // 2 to 495. That is why rows 1 and 253 and columns 1 and 496 must be pure white.
        const int y = 2 + r.index;
        const Rgb shade = Shaded(white, r.alpha, 494, 2);
        EXPECT_EQ(Pixel(back, 2, y), shade) << "row " << r.index << ", first column";
        EXPECT_EQ(Pixel(back, 495, y), shade) << "row " << r.index << ", last column";
        EXPECT_EQ(Pixel(back, 1, y), white) << "row " << r.index << ", left of the shadow";
        EXPECT_EQ(Pixel(back, 496, y), white) << "row " << r.index << ", right of it";
    }
    for (int y : {0, 1, 253, 497})
        EXPECT_EQ(Pixel(back, 100, y), white) << "row y " << y << " is outside the shadow";
}

TEST_F(InfoPanel, GreyBandShadowsFadeOver62RowsFromEachEdge)
{
    const Rgb grey = {210, 210, 210};
    struct Row
    {
        int index, alpha;
    };
    // Here the fall is about 2.42 per row, cut to a whole number: row 1 gives 77.58, so 77, row 32
    // gives 2.56, so 2, and row 33 gives 0.14, so 0.
    const Row rows[] = {{0, 80}, {1, 77},  {2, 75},  {3, 72},  {4, 70},
                        {32, 2}, {33, 0},  {61, 0}};
    SDL_Surface* band = panel_->greyCenter;
    for (const Row& r : rows) {
        const Rgb shade = Shaded(grey, r.alpha, 494, 0);
        EXPECT_EQ(Pixel(band, 0, r.index), shade) << "top shadow, row " << r.index;
        EXPECT_EQ(Pixel(band, 493, r.index), shade) << "top shadow, row " << r.index;
        // The bottom shadow mirrors the top one, darkest at the last row, 248. Its 62 rows end at
        // 248 - 61 = 187, so rows 62 and 186 are the first plain grey ones on either side.
        EXPECT_EQ(Pixel(band, 0, 248 - r.index), shade) << "bottom shadow, row " << r.index;
        EXPECT_EQ(Pixel(band, 493, 248 - r.index), shade) << "bottom shadow, row " << r.index;
    }
    for (int y : {62, 124, 186})
        EXPECT_EQ(Pixel(band, 200, y), grey) << "row y " << y << " is outside both shadows";
}

TEST(PanelShadow, HighOpacityShowsTheShadowsFirstRowsDistinctly)
{
    // The grey values of adjacent opacities must differ, or the tables above prove little.
    EXPECT_FALSE(Shaded({255, 255, 255}, 30, 494, 2) == Shaded({255, 255, 255}, 29, 494, 2));
    EXPECT_FALSE(Shaded({210, 210, 210}, 77, 494, 0) == Shaded({210, 210, 210}, 75, 494, 0));
}

TEST(PanelText, WholeTextIsWrappedUpToItsLastCharacter)
{
    struct Case
    {
        const char* text;
        std::vector<std::string> lines;
    };
    // These texts have no closing newline, so the last line ends with the string itself. An empty
    // text still gives one line, which is empty, and not zero lines.
    const Case cases[] = {
        {"La_4_Croche/", {"La_4_Croche/"}},
        {"La_4_Croche/Sol_4_Noire/", {"La_4_Croche/Sol_4_Noire/"}},
        {"abc", {"abc"}},
        {"x", {"x"}},
        {kInfoText, {"New Game", "Continue Game", "Magasin", "Editeur", "Quitter "}},
        {"", {""}},
    };
    for (const Case& c : cases) {
        Panel panel("Notes", c.text, kPanelRect, 250);
        EXPECT_EQ(panel.Lines(), c.lines) << '"' << c.text << '"';
        EXPECT_EQ(panel.getTexte(), c.text);
        ASSERT_EQ(panel.txtSurf.size(), c.lines.size());
        for (size_t j = 0; j < c.lines.size(); j++) {
            // An empty line keeps its place in txtSurf as a null entry, so surface j belongs to
            // line j.
            if (c.lines[j].empty()) {
                EXPECT_EQ(panel.txtSurf[j], nullptr);
                continue;
            }
            int w = 0, h = 0;
            ASSERT_EQ(TTF_SizeText(panel.m_font2, c.lines[j].c_str(), &w, &h), 0);
            ASSERT_NE(panel.txtSurf[j], nullptr);
            // A width equal to that of the full line shows that its last character was rendered
            // too.
            EXPECT_EQ(panel.txtSurf[j]->w, w) << "line " << j << " of \"" << c.text << '"';
        }
    }
}

TEST(PanelText, EmptyLineIsReportedOnEveryBlitAndTakesNoSpace)
{
    Panel panel("Notes", "a\n\nb", kPanelRect, 250);
    ASSERT_EQ(panel.txtSurf.size(), 3u);
    ASSERT_NE(panel.txtSurf[0], nullptr);
    EXPECT_EQ(panel.txtSurf[1], nullptr);
    ASSERT_NE(panel.txtSurf[2], nullptr);

    FillScreen({0, 0, 255});
    EXPECT_EQ(Stderr([&] { panel.Blit(); }), "\nTxtSurf[1] = NULL");
    EXPECT_EQ(Stderr([&] { panel.Blit(); }), "\nTxtSurf[1] = NULL");
    // nLineShow counts the lines drawn, not the entries passed over: three entries, one of them
    // null, give 2.
    EXPECT_EQ(panel.nLineShow, 2);
    ExpectDrawnAt(panel.txtSurf[0], 4, 168, {0, 0, 0}, "first line");
    ExpectDrawnAt(panel.txtSurf[2], 4, 168 + panel.txtSurf[0]->h, {0, 0, 0},
                  "line after the empty one, right under the first");
}

TEST(PanelText, LinesStopAboveTheBottomOfTheGreyBand)
{
    Panel panel("Notes", "l0\nl1\nl2\nl3\nl4\nl5\nl6\nl7\nl8", kPanelRect, 250);
    ASSERT_EQ(panel.txtSurf.size(), 9u);
    FillScreen({0, 0, 255});
    panel.Blit();

    // A line is drawn while its bottom stays above y 391.29 (the band's bottom shadow).
    int penY = 168, drawn = 0;
    for (SDL_Surface* line : panel.txtSurf) {
        ASSERT_NE(line, nullptr);
        if (penY + line->h <= 391) {
            ExpectDrawnAt(line, 4, penY, {0, 0, 0}, "line inside the band");
            drawn++;
        }
        penY += line->h;
    }
    // Both bounds are needed: if no line or all nine were drawn, the cut at the bottom of the band
    // would not have been exercised.
    EXPECT_GT(drawn, 0);
    EXPECT_LT(drawn, 9);
    EXPECT_EQ(panel.nLineShow, drawn);

    // Below the last drawn line the band shows unchanged down to its bottom.
    const int firstFree = 168 + drawn * panel.txtSurf[0]->h;
    // Takes the first line's height for all lines, since they share one font. The scan runs to row
    // 392, the band's last, and subtracts (4, 144) to find the matching pixel of the band.
    int inked = 0;
    for (int y = firstFree; y <= 392; y++)
        for (int x = 4; x < 300; x++)
            inked += !Near(ScreenPixel(x, y), Pixel(panel.greyCenter, x - 4, y - 144));
    EXPECT_EQ(inked, 0) << "a line is drawn into the bottom of the band";
}

TEST(PanelText, ShownFromTheFirstLineChosen)
{
    Panel panel("Notes", kInfoText, kPanelRect, 250);
    panel.SetCursTxt(2);
    EXPECT_EQ(panel.GetCursTxt(), 2);
    FillScreen({0, 0, 255});
    panel.Blit();
    ExpectDrawnAt(panel.txtSurf[2], 4, 168, {0, 0, 0}, "third line at the top");
    // Starting at index 2 of five lines leaves indices 2, 3 and 4 to show.
    EXPECT_EQ(panel.nLineShow, 3);
    int w = 0, h = 0;
    ASSERT_EQ(TTF_SizeText(panel.m_font2, "(2 / 5)", &w, &h), 0);
    EXPECT_EQ(panel.page->w, w);

    // Valid indices are 0 to 4 here, so -1 and 5 are the nearest invalid ones; each sends the
    // cursor back to the first line.
    for (int invalid : {-1, 5, 100}) {
        panel.SetCursTxt(invalid);
        EXPECT_EQ(panel.GetCursTxt(), 0) << invalid;
    }
}

TEST(PanelText, SetTextReplacesTheLines)
{
    // Taken outside the inner braces, so that the panel is destroyed before the count is compared.
    const long surfacesBefore = g_liveSurfaces;
    {
        Panel panel("Notes", kInfoText, kPanelRect, 250);
        // Drawing first creates a page indicator, so setText has one to drop; the pointer stays
        // null until the next Blit.
        panel.Blit();
        panel.setText("Do_4_Noire/");
        EXPECT_EQ(panel.Lines(), std::vector<std::string>{"Do_4_Noire/"});
        EXPECT_EQ(panel.txtSurf.size(), 1u);
        EXPECT_EQ(panel.page, nullptr);
        panel.Blit();
        EXPECT_EQ(panel.nLineShow, 1);
    }
    EXPECT_EQ(g_liveSurfaces, surfacesBefore);
}

TEST(PanelTitle, TitleThatCannotBeRenderedIsReportedWithItsFontHandle)
{
    Panel* panel = nullptr;
    const std::string err = Stderr([&] { panel = new Panel("", "text", kPanelRect, 250); });
    // The literal is split after \xe9 because a hexadecimal escape takes in every hex digit that
    // follows, and the next letter, e, is one.
    const std::string head = "\nImpossible de cr\xe9" "er une surface de texte\n\tFont : 0x";
    ASSERT_GT(err.size(), head.size()) << err;
    EXPECT_EQ(err.substr(0, head.size()), head) << err;
    // The font address in the middle changes from run to run, so only the start and the last 9
    // characters are compared. With an empty title, nothing follows the colon.
    EXPECT_EQ(err.substr(err.size() - 9), "\n\tTexte :");
    EXPECT_EQ(panel->titleSurf, nullptr);
    FillScreen({0, 0, 255});
    panel->Blit();
    EXPECT_EQ(panel->nLineShow, 1);
    delete panel;
}

// Every panel opens the font anew: the first panel whose font fails names the file, and the
// panels after it say nothing more; none of them draws text.
TEST(PanelFonts, MissingFontIsNamedByTheFirstPanelOnlyAndNoTextIsDrawn)
{
    InEmptyFolder nowhere;
    // The order of the two entries matters, since the report is given once per process. No earlier
    // panel in the same run may have failed to find its font, or the first entry would not match.
    const std::string reports[] = {
        "\nImpossible de charger la police numero 1 'rsrc/font/SAOUITT-Regular.ttf'"
        "\nImpossible de charger la police numero 2",
        "",
    };
    for (const std::string& report : reports) {
        SCOPED_TRACE(report.empty() ? "a later panel" : "the first panel");
        const long surfacesBefore = g_liveSurfaces;
        Panel* panel = nullptr;
        EXPECT_EQ(Stderr([&] { panel = new Panel(kInfoTitle, kInfoText, kPanelRect, 250); }), report);
        EXPECT_EQ(panel->m_font, nullptr);
        EXPECT_EQ(panel->m_font2, nullptr);
        EXPECT_EQ(panel->titleSurf, nullptr);
        // Without a font the list has no entries at all, unlike the null entry of an empty line,
        // so Blit has no missing line to report.
        EXPECT_TRUE(panel->txtSurf.empty());

        FillScreen({0, 0, 255});
        EXPECT_EQ(Stderr([&] { panel->Blit(); }), "");
        EXPECT_EQ(panel->page, nullptr);
        EXPECT_EQ(panel->nLineShow, 0);

        // The frame is there, but nothing is written on the background or the band.
        int inked = 0;
        // Covers the background above the band, then the whole band. The buttons start at y 415,
        // below both areas, and do not disturb the count.
        for (int y = 2; y < 144; y++)
            for (int x = 2; x < 500; x++)
                inked += !Near(ScreenPixel(x, y), Pixel(panel->whiteBack, x - 2, y - 2));
        for (int y = 144; y < 393; y++)
            for (int x = 4; x < 498; x++)
                inked += !Near(ScreenPixel(x, y), Pixel(panel->greyCenter, x - 4, y - 144));
        EXPECT_EQ(inked, 0);
        delete panel;
        EXPECT_EQ(g_liveSurfaces, surfacesBefore);
    }
}

// Panels too small for their pictures or their text: nothing is drawn into a surface
// that could not be made, and the text is still wrapped with a usable line width.
TEST(PanelSize, DegeneratePanelsAreBuiltDrawnAndFreed)
{
    // The sizes sit on the limits: 2 leaves a background of 0, a width of 6 leaves a band of 0,
    // and a height of 3 gives (3 - 2) / 2 = 0. The last two rectangles are full-sized but reach
    // past the screen's edges, so drawing must be clipped.
    const SDL_Rect rects[] = {
        {0, 0, 0, 0}, {0, 0, 1, 1}, {0, 0, 2, 2}, {0, 0, 6, 6}, {10, 10, 10, 10},
        {0, 0, 500, 3}, {0, 0, 3, 500}, {-300, -300, 500, 500}, {700, 500, 500, 500},
    };
    for (const SDL_Rect& r : rects) {
        SCOPED_TRACE(testing::Message() << r.x << ", " << r.y << ", " << r.w << " x " << r.h);
        const long surfacesBefore = g_liveSurfaces;
        {
            Panel panel("Title", "Some text to wrap", r, 250);
            EXPECT_GE(panel.m_txt.tailleLigne, 2);
            EXPECT_GE(panel.m_txt.nLignes, 1);
            if (r.w <= 2 || r.h <= 2) {
                EXPECT_EQ(panel.whiteBack, nullptr);
            }
            if (r.w <= 6 || r.h <= 3) {
                EXPECT_EQ(panel.greyCenter, nullptr);
            }
            FillScreen({0, 0, 255});
            // The captured text is dropped: what such panels report is not tested, only that
            // drawing twice works and leaks no surface.
            Stderr([&] {
                panel.Blit();
                panel.Blit();
            });
        }
        EXPECT_EQ(g_liveSurfaces, surfacesBefore);
    }
}

TEST(PanelLifetime, ThousandPanelsReleaseEverything)
{
    const long surfacesBefore = g_liveSurfaces;
    // Counted before the capture starts and again after it has ended, so the capture's own file
    // does not enter the difference.
    const int filesBefore = OpenFileCount();
    const std::string err = Stderr([] {
        for (int k = 0; k < 1000; k++) {
            Panel panel(kInfoTitle, "a\n\nb La_4_Croche/", kPanelRect, 250);
            panel.Blit();
            panel.Blit();
        }
    });
    // Two Blits for each of 1000 panels give 2000 reports of the empty line. Comparing the length
    // also shows that nothing else was written, and a failure prints two numbers instead of the
    // whole text.
    EXPECT_EQ(err.size(), 2000 * std::string("\nTxtSurf[1] = NULL").size());
    EXPECT_EQ(g_liveSurfaces, surfacesBefore);
    // Each panel opens its two fonts; all must be closed again.
    EXPECT_EQ(OpenFileCount(), filesBefore);
}

}  // namespace
