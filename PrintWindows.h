#ifndef PRINTWINDOWS_H
#define PRINTWINDOWS_H

// A framed information panel drawn over the window: black frame, white background with a
// soft shadow, a grey band with shadows at its top and bottom, two small buttons, a title,
// the word-wrapped text and a page indicator.
// Everything but the page indicator is prepared once, off screen, by the constructor;
// Blit only copies the prepared pictures onto the screen surface of `sdl`.

#include <SDL.h>
#include <SDL_ttf.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "DecoupeTexte.h"
#include "Input.h"
#include "Reported.h"
#include "Resources.h"
#include "SDL_Init.h"

extern SDL* sdl;

class PrintWindow
{
public:
    PrintWindow(std::string title, std::string txt, SDL_Rect rect, int alpha)
    {
        m_title = title;

        OpenFonts(ResourcePath(kFontFile));

        m_rect = rect;
        // Opacity goes to SDL as one byte: keep it in the byte's range.
        m_alpha = alpha < 0 ? 0 : (alpha > 255 ? 255 : alpha);

        CreateBlackBorder();
        CreateWhiteBack();
        CreateGreyCenter();
        CreateButtons();

        const int W = BackW(), H = BackH(), G = BandW(), E = BandH();
        SDL_Rect backShadow = MakeRect(2, 2, W - 4, H / 2 + 2);
        BlitShadow(whiteBack, &backShadow, 30, 40, true);
        SDL_Rect bandTop = MakeRect(0, 0, G, E / 4);
        BlitShadow(greyCenter, &bandTop, 80, 150, true);
        SDL_Rect bandBottom = MakeRect(0, E - 1, G, E / 4);
        BlitShadow(greyCenter, &bandBottom, 80, 150, false);

        // Without its font the title is left out; the missing font was reported above.
        if (m_font != nullptr) {
            const SDL_Color black = {0, 0, 0, 0};
            titleSurf = TTF_RenderText_Blended(m_font, m_title.c_str(), black);
            if (titleSurf == nullptr)
                fprintf(stderr,
                        "\nImpossible de cr\xe9"
                        "er une surface de texte\n\tFont : %p\n\tTexte :%s",
                        static_cast<void*>(m_font), m_title.c_str());
        }

        CreateText(txt);

        clicked = false;
        haveFocus = true;
        m_show = true;
    }

    ~PrintWindow()
    {
        FreeBlackBorder();
        FreeSurface(whiteBack);
        FreeSurface(greyCenter);
        FreeSurface(buttons);
        FreeSurface(titleSurf);
        if (m_font != nullptr)
            TTF_CloseFont(m_font);
        if (m_font2 != nullptr)
            TTF_CloseFont(m_font2);
        m_font = m_font2 = nullptr;
        FreeTexte();
        FreeSurface(page);
    }

    // The panel owns its fonts and surfaces: a copy would free them twice.
    PrintWindow(const PrintWindow&) = delete;
    PrintWindow& operator=(const PrintWindow&) = delete;

    // Draws the panel onto the screen surface; the caller flips the screen.
    void Blit()
    {
        if (!m_show)
            return;
        const int x = m_rect.x, y = m_rect.y, w = m_rect.w, h = m_rect.h;
        const int W = BackW(), H = BackH();

        Draw(blackBorder[0], nullptr, x, y);
        Draw(blackBorder[1], nullptr, x, y);
        Draw(blackBorder[1], nullptr, x + w, y);
        Draw(blackBorder[0], nullptr, x, y + h);
        Draw(whiteBack, nullptr, x + 2, y + 2);
        Draw(greyCenter, nullptr, x + 4, static_cast<int>(y + 2 + H / 3.5));
        BlitButtons();
        if (titleSurf != nullptr)
            Draw(titleSurf, nullptr, x + 2 + (W - titleSurf->w) / 2, y + 2 + H / 10);
        BlitText();
        BlitPage();
    }

    void SetShow(bool show) { m_show = show; }

    // First line shown; a line index outside the text falls back to the first line.
    void SetCursTxt(int curs) { cursSurf = (curs >= 0 && curs < m_txt.nLignes) ? curs : 0; }
    int GetCursTxt() { return cursSurf; }
    bool isShow() { return m_show; }
    void SetFocus(bool focus) { haveFocus = focus; }
    bool HaveFocus() { return haveFocus; }

    // Replaces the text: wraps it again and renders its lines anew.
    void setText(std::string txt)
    {
        FreeTexte();
        CreateText(txt);
    }
    std::string getTexte() { return m_texte; }

    // Follows the mouse while the panel is shown and has the focus: a left click inside the
    // panel sets `clicked`, the wheel scrolls the text by one line.
    void Action(Input* in)
    {
        if (in == nullptr || !m_show || !haveFocus)
            return;
        mousey = in->mousey;
        const bool inside = in->mousex >= m_rect.x && in->mousex < m_rect.x + m_rect.w &&
                            in->mousey >= m_rect.y && in->mousey < m_rect.y + m_rect.h;
        clicked = inside && in->mousebuttons[SDL_BUTTON_LEFT];
        if (in->mousebuttons[SDL_BUTTON_WHEELUP] && cursSurf > 0)
            cursSurf--;
        if (in->mousebuttons[SDL_BUTTON_WHEELDOWN] && cursSurf + 1 < m_txt.nLignes)
            cursSurf++;
    }

    // Writes to standard output how this panel would wrap a text.
    void Test(std::string txt)
    {
        Texte t = DecoupeTexte(&txt[0], static_cast<int>(txt.size()) + 1, LineBytes());
        PrintTexte(&t);
        Texte_Free(&t);
    }

    // Releases the rendered lines (last to first) and the wrapped text.
    void FreeTexte()
    {
        while (!txtSurf.empty()) {
            FreeSurface(txtSurf.back());
            txtSurf.pop_back();
        }
        Texte_Free(&m_txt);
    }

protected:
    TTF_Font* m_font = nullptr;
    TTF_Font* m_font2 = nullptr;
    std::string m_title;
    Texte m_txt = {0, 0, nullptr};
    std::string m_texte;
    SDL_Rect m_rect = {0, 0, 0, 0};
    SDL_Surface* blackBorder[2] = {nullptr, nullptr};
    SDL_Surface* whiteBack = nullptr;
    SDL_Surface* greyCenter = nullptr;
    SDL_Surface* buttons = nullptr;
    SDL_Surface* titleSurf = nullptr;
    SDL_Surface* page = nullptr;
    int m_alpha = 0;
    std::vector<SDL_Surface*> txtSurf;
    int cursSurf = 0;
    int nLineShow = 0;
    bool haveFocus = true;
    bool m_show = true;
    bool clicked = false;
    int mousey = 0;

    void CreateBlackBorder()
    {
        blackBorder[0] = NewSurface(m_rect.w, 2);
        blackBorder[1] = NewSurface(2, m_rect.h);
        for (SDL_Surface* border : blackBorder)
            Fill(border, nullptr, 0, 0, 0);
    }

    void CreateWhiteBack()
    {
        whiteBack = NewSurface(BackW(), BackH());
        Fill(whiteBack, nullptr, 255, 255, 255);
    }

    void CreateGreyCenter()
    {
        greyCenter = NewSurface(BandW(), BandH());
        Fill(greyCenter, nullptr, 210, 210, 210);
    }

    // Four 16 x 16 squares on a black 64 x 64 picture; each button shows one of them in
    // the top-left corner of a 32 x 32 piece.
    void CreateButtons()
    {
        buttons = NewSurface(64, 64);
        if (buttons == nullptr)
            return;
        const int w = buttons->w, h = buttons->h;
        SDL_Rect square = MakeRect(0, 0, w / 4, h / 4);
        Fill(buttons, &square, 155, 0, 155);
        square = MakeRect(w / 2, 0, w / 4, h / 4);
        Fill(buttons, &square, 155, 155, 0);
        square = MakeRect(0, h / 2, w / 4, h / 4);
        Fill(buttons, &square, 0, 155, 155);
        square = MakeRect(w / 2, h / 2, w / 4, h / 4);
        Fill(buttons, &square, 155, 0, 0);
    }

    // Wraps the text to the width of the white background and renders every line once.
    void CreateText(std::string txt)
    {
        m_texte = txt;
        // The terminator is counted so that the text's last character is wrapped too.
        m_txt = DecoupeTexte(&m_texte[0], static_cast<int>(m_texte.size()) + 1, LineBytes());
        if (m_font2 != nullptr) {
            const SDL_Color black = {0, 0, 0, 0};
            for (int j = 0; j < m_txt.nLignes; j++)
                txtSurf.push_back(TTF_RenderText_Solid(m_font2, m_txt.txt[j], black));
        }
        cursSurf = 0;
        FreeSurface(page);
    }

    // Average advance, in pixels, of the character codes 10 to 126 in the text font;
    // 0 without the font.
    int Guess()
    {
        if (m_font2 == nullptr)
            return 0;
        int sum = 0;
        for (int c = 10; c <= 126; c++) {
            int advance = 0;
            if (TTF_GlyphMetrics(m_font2, static_cast<Uint16>(c), nullptr, nullptr, nullptr,
                                 nullptr, &advance) == 0)
                sum += advance;
        }
        return sum / 117;
    }

    // Draws into dest a band of rect->h one-pixel black lines, the first at opacity began,
    // each next one intensite / rect->h less opaque, going down from rect->y when
    // towardSouth is true and up from it when it is false.
    void BlitShadow(SDL_Surface* dest, SDL_Rect* rect, int began, int intensite, bool towardSouth)
    {
        if (dest == nullptr || rect == nullptr)
            return;
        const Uint16 n = rect->h;
        if (n == 0)
            return;
        const double ratioAlpha = static_cast<double>(intensite) / n;
        SDL_Surface* line = NewSurface(rect->w, 1);
        if (line == nullptr)
            return;
        for (int i = 0; i < dest->h && i < n; i++) {
            int alpha = static_cast<int>(began - ratioAlpha * i);
            if (alpha < 0)
                alpha = 0;
            if (alpha > 255)
                alpha = 255;
            SDL_SetAlpha(line, SDL_SRCALPHA, static_cast<Uint8>(alpha));
            SDL_Rect at = MakeRect(rect->x, towardSouth ? rect->y + i : rect->y - i, 0, 0);
            SDL_BlitSurface(line, nullptr, dest, &at);
        }
        SDL_FreeSurface(line);
    }

    // The coloured square of the top-right and of the bottom-right quarter of the button
    // picture, under the left and the right end of the white background.
    void BlitButtons()
    {
        if (buttons == nullptr)
            return;
        const int W = BackW(), H = BackH();
        SDL_Rect piece = MakeRect(32, 0, 32, 32);
        Draw(buttons, &piece, m_rect.x + W / 6, m_rect.y + 5 * (H / 6));
        piece = MakeRect(32, 32, 32, 32);
        Draw(buttons, &piece, m_rect.x + 5 * (W / 6), m_rect.y + 5 * (H / 6));
    }

    // Lines from cursSurf on, one under the other from the top of the band, as long as they
    // end above the band's bottom shadow. An empty line has no surface and takes no space.
    void BlitText()
    {
        nLineShow = 0;
        const int H = BackH(), E = BandH();
        const int penX = m_rect.x + 4;
        int penY = m_rect.y + H / 3 + 2;
        const double bottom = m_rect.y + E + H / 3.5;
        for (int j = cursSurf; j < static_cast<int>(txtSurf.size()); j++) {
            SDL_Surface* s = txtSurf[j];
            if (s == nullptr) {
                fprintf(stderr, "\nTxtSurf[%d] = NULL", j);
                continue;
            }
            if (penY + s->h < bottom) {
                Draw(s, nullptr, penX, penY);
                nLineShow++;
            }
            penY += s->h;
        }
    }

    // "(first line / line count)" in cyan, right-aligned on the top of the grey band;
    // rendered anew on every call.
    void BlitPage()
    {
        FreeSurface(page);
        if (m_font2 == nullptr)
            return;
        char text[20];
        snprintf(text, sizeof text, "(%d / %d)", cursSurf, m_txt.nLignes);
        const SDL_Color cyan = {0, 255, 255, 0};
        page = TTF_RenderText_Solid(m_font2, text, cyan);
        if (page == nullptr)
            return;
        Draw(page, nullptr, m_rect.x + BandW() + 4 - page->w,
             static_cast<int>(m_rect.y + BackH() / 3.5 + 2));
    }

    void FreeBlackBorder()
    {
        FreeSurface(blackBorder[0]);
        FreeSurface(blackBorder[1]);
    }

private:
    static constexpr const char* kFontFile = "rsrc/font/SAOUITT-Regular.ttf";

    // Both sizes of the font. Every panel opens its own, so a file that fails is reported by
    // the first panel only: its first message names the file, later panels say nothing.
    void OpenFonts(const std::string& file)
    {
        m_font = TTF_OpenFont(file.c_str(), 50);
        m_font2 = TTF_OpenFont(file.c_str(), 35);
        if ((m_font != nullptr && m_font2 != nullptr) || !FirstReportOf(file))
            return;
        const std::string named = " '" + file + "'";
        if (m_font == nullptr)
            fprintf(stderr, "\nImpossible de charger la police numero 1%s", named.c_str());
        if (m_font2 == nullptr)
            fprintf(stderr, "\nImpossible de charger la police numero 2%s",
                    m_font == nullptr ? "" : named.c_str());
    }

    // Sizes of the white background (W x H) and of the grey band (G x E).
    int BackW() const { return m_rect.w - 2; }
    int BackH() const { return m_rect.h - 2; }
    int BandW() const { return m_rect.w - 6; }
    int BandH() const { return (m_rect.h - 2) / 2; }

    // Bytes per wrapped line: as many average characters as fit across the white
    // background, less one; never below the two bytes the wrapping needs.
    int LineBytes()
    {
        const int guess = Guess();
        const int nbrPx = guess > 0 ? BackW() / guess : 0;
        return nbrPx - 1 < 2 ? 2 : nbrPx - 1;
    }

    static SDL_Rect MakeRect(int x, int y, int w, int h)
    {
        SDL_Rect r;
        r.x = static_cast<Sint16>(x);
        r.y = static_cast<Sint16>(y);
        r.w = static_cast<Uint16>(w < 0 ? 0 : w);
        r.h = static_cast<Uint16>(h < 0 ? 0 : h);
        return r;
    }

    // A black 32-bit surface at the panel's opacity; null when it has no area or cannot
    // be made, and every user checks for that.
    SDL_Surface* NewSurface(int w, int h)
    {
        if (w <= 0 || h <= 0)
            return nullptr;
        SDL_Surface* s = SDL_CreateRGBSurface(SDL_HWSURFACE, w, h, 32, 0, 0, 0, 0);
        if (s != nullptr)
            SDL_SetAlpha(s, SDL_SRCALPHA, static_cast<Uint8>(m_alpha));
        return s;
    }

    static void Fill(SDL_Surface* s, SDL_Rect* area, Uint8 r, Uint8 g, Uint8 b)
    {
        if (s != nullptr)
            SDL_FillRect(s, area, SDL_MapRGB(s->format, r, g, b));
    }

    static void FreeSurface(SDL_Surface*& s)
    {
        if (s != nullptr)
            SDL_FreeSurface(s);
        s = nullptr;
    }

    // Copies (part of) a surface onto the screen, asking the window for it each time.
    static void Draw(SDL_Surface* s, SDL_Rect* part, int x, int y)
    {
        if (s == nullptr || sdl == nullptr)
            return;
        SDL_Surface* screen = sdl->Screen();
        if (screen == nullptr)
            return;
        SDL_Rect at = MakeRect(x, y, 0, 0);
        SDL_BlitSurface(s, part, screen, &at);
    }
};

// The panels of this program share their title, their place over the window and their
// opacity.
inline const char* const kPanelTitle = "Info /!\\";
constexpr int kPanelAlpha = 250;
inline SDL_Rect PanelRect()
{
    SDL_Rect rect;
    rect.x = 0;
    rect.y = 0;
    rect.w = 500;
    rect.h = 500;
    return rect;
}

// A panel of this program listing `txt`, drawn over the window and shown at once.
inline std::unique_ptr<PrintWindow> ShowPanel(const std::string& txt)
{
    std::unique_ptr<PrintWindow> panel(new PrintWindow(kPanelTitle, txt, PanelRect(), kPanelAlpha));
    panel->SetShow(true);
    panel->Blit();
    SDL_Flip(sdl->Screen());
    return panel;
}

// The information panel (key a), shown until the next key press or click. The key's flag
// is cleared once the wait is over, before the panel goes.
inline void ShowInformationPanel(char& keyFlag)
{
    std::unique_ptr<PrintWindow> panel = ShowPanel("New Game\nContinue Game\nMagasin\nEditeur\nQuitter ");
    sdl->Pause(true, true);
    keyFlag = 0;
}

#endif
