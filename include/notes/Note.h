#ifndef NOTES_NOTE_H
#define NOTES_NOTE_H

// One note of a melody: a scale degree (0 is a rest, 1 Do .. 7 Si), an alteration in
// tones, an octave (1..7, octave 4 holds La 440 Hz) and a duration in milliseconds
// (250 is a Noire). A plain value: copied, stored in vectors, passed by value.

#include <climits>
#include <ostream>
#include <string>

// Nothing derives from Note: it is final, so its one virtual function needs no virtual destructor.
class Note final
{
public:
    Note(int note, int octav, double alteration, double temp)
    {
        setNote(note);
        setOctav(octav);
        setAlteration(alteration);
        setTemp(temp);
    }

    static Note note(int note, int octav, double alteration, double temp)
    {
        return Note(note, octav, alteration, temp);
    }

    // Setters never report: an invalid value is replaced by a default.
    void setNote(int note) { m_note = (note >= 0 && note <= 7) ? note : 1; }
    void setAlteration(double alteration) { m_alteration = alteration; }
    void setOctav(int octav) { m_octav = (octav >= 1 && octav <= 7) ? octav : 4; }
    // Written as "not greater than zero" so that NaN falls back to a Noire too.
    void setTemp(double temp) { m_temp = (temp > 0) ? temp : 250; }

    int getNoteValue() const { return m_note; }

    std::string getNote() const
    {
        static const char* const names[] = {"Silence", "Do", "Re", "Mi", "Fa", "Sol", "La", "Si"};
        if (m_note < 0 || m_note > 7)
            return "Note NULL";
        return names[m_note];
    }

    std::string getAlterationString() const
    {
        // One sign per half tone, truncated toward zero. NaN and values beyond int's
        // range are kept out of the conversion, which would otherwise be undefined.
        double twice = m_alteration * 2;
        if (twice != twice)
            return "";
        if (twice > INT_MAX)
            twice = INT_MAX;
        if (twice < -INT_MAX)
            twice = -INT_MAX;
        const int nAlt = static_cast<int>(twice);
        if (nAlt > 0)
            return std::string(nAlt, '#');
        if (nAlt < 0)
            return std::string(-nAlt, 'b');
        return "";
    }

    double getAlteration() const { return m_alteration; }
    int getOctav() const { return m_octav; }

    std::string getOctaveString() const
    {
        if (m_octav >= 0 && m_octav <= 7)
            return std::string(1, static_cast<char>('0' + m_octav));
        return "[m_octav]";
    }

    double getTemp() const { return m_temp; }

    // Names by exact equality: 187.5 is not a dotted Croche, 187 is.
    std::string getTempString() const
    {
        struct Name { double temp; const char* name; };
        static const Name names[] = {
            {500, "Blanche"}, {250, "Noire"}, {125, "Croche"}, {62, "Double croche"},
            {750, "Blanche *"}, {375, "Noire *"}, {187, "Croche *"}, {93, "Double croche *"},
        };
        for (const Name& n : names)
            if (m_temp == n.temp)
                return n.name;
        return "Temps NULL";
    }

    // Moves by scale degrees, carrying into the octave. An octave that would leave
    // 1..7 falls back to 4 through setOctav; a rest never moves.
    void addNote(int note) { moveBy(note); }

    // Postfix signatures, but they yield the note itself after the move.
    Note& operator++(int)
    {
        addNote(1);
        return *this;
    }
    Note& operator--(int)
    {
        addNote(-1);
        return *this;
    }

    // Degree name, alteration marks and octave, with no separator: Do4, Sol#3, Silence4.
    virtual void Print(std::ostream& O) { O << getNote() << getAlterationString() << getOctav(); }

private:
    friend Note operator-(const Note& a, int note);

    // The move itself, on a wider integer so that m_note + degrees cannot overflow and
    // operator- can negate INT_MIN. Divisions truncate toward zero.
    void moveBy(long long degrees)
    {
        if (degrees == 0 || m_note == 0)
            return;
        const long long noteTemp = m_note + degrees;
        long long nOctav = 0;
        long long nNotes = 0;
        if (degrees > 0) {
            if (noteTemp <= 7) {
                m_note = static_cast<int>(noteTemp);
                return;
            }
            nOctav = noteTemp / 7;
            nNotes = noteTemp % 7;
            if (nNotes == 0) {
                nOctav -= 1;
                nNotes = 7;
            }
        } else {
            if (noteTemp > 0) {
                m_note = static_cast<int>(noteTemp);
                return;
            }
            nOctav = noteTemp / 7 - 1;
            nNotes = noteTemp % 7 + 7;
        }
        // |nOctav| stays below INT_MAX / 7 + 2, so the sum fits in an int.
        setOctav(static_cast<int>(m_octav + nOctav));
        setNote(static_cast<int>(nNotes));
    }

    int m_note;
    double m_alteration;
    int m_octav;
    double m_temp;
};

inline Note operator+(const Note& a, int note)
{
    Note moved(a);
    moved.addNote(note);
    return moved;
}

inline Note operator-(const Note& a, int note)
{
    Note moved(a);
    moved.moveBy(-static_cast<long long>(note));
    return moved;
}

// Notes are ordered by pitch: octave first, then degree in scale order
// (a rest, degree 0, below Do). Alteration and duration are not compared.
inline bool operator<(const Note& a, const Note& b)
{
    if (a.getOctav() != b.getOctav())
        return a.getOctav() < b.getOctav();
    return a.getNoteValue() < b.getNoteValue();
}
inline bool operator>(const Note& a, const Note& b) { return b < a; }
inline bool operator<=(const Note& a, const Note& b) { return !(a > b); }
inline bool operator>=(const Note& a, const Note& b) { return !(a < b); }
inline bool operator==(const Note& a, const Note& b)
{
    return a.getOctav() == b.getOctav() && a.getNoteValue() == b.getNoteValue();
}
inline bool operator!=(const Note& a, const Note& b) { return !(a == b); }

#endif
