/*
 * Builds the fixed Mercury 200 tag catalogue once and hands it out read-only through
 * merc200_tag_list. The constructor copies the 14 hand-written entries into Numbers 0 to 13. Then,
 * for each of the two directions, it fills five running-total energy entries (14 to 18, 19 to 23)
 * and twelve months of five entries each (24 to 83, 84 to 143). Energy entries come in groups of
 * five sharing one request: fill_energy gives every member the same group Numbers, and reply kind
 * 18 yields the sum and four tariffs from one reply. Entries above 143 keep their defaults.
 */
#include "drivers/mercury200/merc200_tags_list.h"

namespace velmord {

namespace {

// Texts are Windows-1251 bytes; the readable form follows each literal.
struct ExplicitEntry {
    const char* name;
    const char* comment;
    int32_t value_type;
    uint8_t command;
    uint8_t parameter;
    // Selects the decoding in merc200_decode; Alarm's 0 has none there, so decoding it gives 0.
    int32_t reply_kind;
};

// Position fixes the Number: the first entry is Number 0, the last Number 13. Several entries
// share command 0x63 and differ only in reply kind, so each reads its own field of the same reply.
const ExplicitEntry kExplicit[] = {
    {"Alarm",
     "\xD1\xE2\xFF\xE7\xFC \xF1\xEE \xF1\xF7\xB8\xF2\xF7\xE8\xEA\xEE\xEC. 1 - \xED\xE5\xF2 "
     "\xF1\xE2\xFF\xE7\xE8.",  // Связь со счётчиком. 1 - нет связи.
     0, 0x00, 0x00, 0},
    {"GroupADDR",
     "\xC3\xF0\xF3\xEF\xEF\xEE\xE2\xEE\xE9 \xE0\xE4\xF0\xE5\xF1 "
     "\xF1\xF7\xE5\xF2\xF7\xE8\xEA\xE0",  // Групповой адрес счетчика
     10, 0x20, 0x00, 10},
    {"Limit_power",
     "\xCB\xE8\xEC\xE8\xF2 \xEC\xEE\xF9\xED\xEE\xF1\xF2\xE8 (\xC2\xF2)",  // Лимит мощности (Вт)
     10, 0x22, 0x00, 11},
    {"Limit_energ",
     "\xCB\xE8\xEC\xE8\xF2 \xFD\xED\xE5\xF0\xE3\xE8\xE8 \xE7\xE0 \xEC\xE5\xF1\xFF\xF6 "
     "(\xEA\xC2\xF2*\xF7)",  // Лимит энергии за месяц (кВт*ч)
     10, 0x23, 0x00, 19},
    {"P",
     "\xCC\xEE\xF9\xED\xEE\xF1\xF2\xFC \xE0\xEA\xF2\xE8\xE2\xED\xE0\xFF \xE2 "
     "\xED\xE0\xE3\xF0\xF3\xE7\xEA\xE5 (\xC2\xF2)",  // Мощность активная в нагрузке (Вт)
     10, 0x26, 0x00, 11},
    {"Serial",
     "\xD1\xE5\xF0\xE8\xE9\xED\xFB\xE9 \xED\xEE\xEC\xE5\xF0 "
     "\xF1\xF7\xE5\xF2\xF7\xE8\xEA\xE0",  // Серийный номер счетчика
     10, 0x28, 0x00, 13},
    {"Ubat",
     "\xCD\xE0\xEF\xF0\xFF\xE6\xE5\xED\xE8\xE5 \xED\xE0 \xEB\xE8\xF2\xE8\xE5\xE2\xEE\xE9 "
     "\xE1\xE0\xF2\xE0\xF0\xE5\xE5 (\xC2)",  // Напряжение на литиевой батарее (В)
     10, 0x29, 0x00, 12},
    {"Psevdo_Serial",
     "\xCF\xF1\xE5\xE2\xE4\xEE\xF1\xE5\xF0\xE8\xE9\xED\xFB\xE9 "
     "\xED\xEE\xEC\xE5\xF0",  // Псевдосерийный номер
     10, 0x2F, 0x00, 10},
    {"Pmgnoven",
     "\xCC\xEE\xF9\xED\xEE\xF1\xF2\xFC \xE0\xEA\xF2\xE8\xE2\xED\xE0\xFF "
     "\xEC\xE3\xED\xEE\xE2\xE5\xED\xED\xE0\xFF (\xC2\xF2)",  // Мощность активная мгновенная (Вт)
     10, 0x63, 0x00, 14},
    {"U", "\xCD\xE0\xEF\xF0\xFF\xE6\xE5\xED\xE8\xE5 (\xC2)",  // Напряжение (В)
     10, 0x63, 0x00, 15},
    {"I", "\xD2\xEE\xEA (\xC0)",  // Ток (А)
     10, 0x63, 0x00, 20},
    {"Q",
     "\xCC\xEE\xF9\xED\xEE\xF1\xF2\xFC \xF0\xE5\xE0\xEA\xF2\xE8\xE2\xED\xE0\xFF "
     "(\xD2\xEE\xEB\xFC\xEA\xEE \xCC\xE5\xF0\xEA\xF3\xF0\xE8\xE9 206) "
     "(\xC2\xC0\xF0)",  // Мощность реактивная (Только Меркурий 206) (ВАр)
     10, 0x86, 0x00, 17},
    {"F",
     "\xD7\xE0\xF1\xF2\xEE\xF2\xE0 \xF1\xE5\xF2\xE8 (\xD2\xEE\xEB\xFC\xEA\xEE "
     "\xCC\xE5\xF0\xEA\xF3\xF0\xE8\xE9 206) (\xC3\xF6)",  // Частота сети (Только Меркурий 206) (Гц)
     10, 0x81, 0x11, 12},
    {"displ", "\xD0\xE5\xE6\xE8\xEC \xE8\xED\xE4\xE8\xEA\xE0\xF6\xE8\xE8",  // Режим индикации
     10, 0x2A, 0x00, 6},
};

// суммарная энергия по всем тарифам
constexpr const char* kTariffSumComment =
    "\xF1\xF3\xEC\xEC\xE0\xF0\xED\xE0\xFF \xFD\xED\xE5\xF0\xE3\xE8\xFF \xEF\xEE \xE2\xF1\xE5\xEC "
    "\xF2\xE0\xF0\xE8\xF4\xE0\xEC";
// "Тариф № "
constexpr const char* kTariffComment = "\xD2\xE0\xF0\xE8\xF4 \xB9 ";
// Энергия, накопленная всего от сброса (нарастающий итог)
constexpr const char* kTotalComment =
    "\xDD\xED\xE5\xF0\xE3\xE8\xFF, \xED\xE0\xEA\xEE\xEF\xEB\xE5\xED\xED\xE0\xFF "
    "\xE2\xF1\xE5\xE3\xEE "
    "\xEE\xF2 \xF1\xE1\xF0\xEE\xF1\xE0 (\xED\xE0\xF0\xE0\xF1\xF2\xE0\xFE\xF9\xE8\xE9 "
    "\xE8\xF2\xEE\xE3)";
// "Энергия на начало "
constexpr const char* kMonthComment =
    "\xDD\xED\xE5\xF0\xE3\xE8\xFF \xED\xE0 \xED\xE0\xF7\xE0\xEB\xEE ";

// Month names in the genitive, January to December.
constexpr const char* kMonths[12] = {
    "\xFF\xED\xE2\xE0\xF0\xFF",          // января
    "\xF4\xE5\xE2\xF0\xE0\xEB\xFF",      // февраля
    "\xEC\xE0\xF0\xF2\xE0",              // марта
    "\xE0\xEF\xF0\xE5\xEB\xFF",          // апреля
    "\xEC\xE0\xFF",                      // мая
    "\xE8\xFE\xED\xFF",                  // июня
    "\xE8\xFE\xEB\xFF",                  // июля
    "\xE0\xE2\xE3\xF3\xF1\xF2\xE0",      // августа
    "\xF1\xE5\xED\xF2\xFF\xE1\xF0\xFF",  // сентября
    "\xEE\xEA\xF2\xFF\xE1\xF0\xFF",      // октября
    "\xED\xEE\xFF\xE1\xF0\xFF",          // ноября
    "\xE4\xE5\xEA\xE0\xE1\xF0\xFF",      // декабря
};

// Per direction: the name and comment parts, and the commands for the running total and for the
// start-of-month energies.
struct Direction {
    const char* name_part;
    const char* comment_part;
    uint8_t total_command;
    uint8_t month_command;
};
constexpr Direction kDirections[2] = {
    {"A_plus_", "A+", 0x27, 0x32},
    {"R_plus_", "R+", 0x85, 0x38},
};

// 0 names the group's sum, "Tarif_Summ"; 1 to 4 give "Tarif_1" to "Tarif_4".
std::string tariff_name(int t) {
    return t == 0 ? "Tarif_Summ" : "Tarif_" + std::to_string(t);
}
std::string tariff_comment(int t) {
    return t == 0 ? std::string(kTariffSumComment) : kTariffComment + std::to_string(t);
}

// All five members of a group get the same group Numbers, sum_number to sum_number+4, so one
// energy reply can fill every member; group slots 5 and 6 stay 0.
void fill_energy(TMerc200Params& e, int32_t sum_number, uint8_t command, uint8_t parameter) {
    e.value_type = 10;
    e.command = command;
    e.parameter = parameter;
    e.reply_kind = 18;
    for (int g = 0; g < 5; ++g) e.group[static_cast<size_t>(g)] = sum_number + g;
}

}  // namespace

TMerc200TagList::TMerc200TagList() {
    int32_t n = 0;
    for (const auto& x : kExplicit) {
        auto& e = entries[static_cast<size_t>(n++)];
        e.name = x.name;
        e.comment = x.comment;
        e.value_type = x.value_type;
        e.command = x.command;
        e.parameter = x.parameter;
        e.reply_kind = x.reply_kind;
        // Among the explicit entries only F has a nonzero parameter, so only its request carries a
        // second byte.
        e.has_parameter = x.parameter != 0;
    }
    for (int d = 0; d < 2; ++d) {
        const Direction& dir = kDirections[d];
        // Running totals take 14 to 18 for the first direction and 19 to 23 for the second.
        int32_t base = 14 + 5 * d;
        for (int t = 0; t < 5; ++t) {
            auto& e = entries[static_cast<size_t>(base + t)];
            // For example, d = 0 and t = 2 give "Esbr A_plus_Tarif_2" at Number 16.
            e.name = std::string("Esbr ") + dir.name_part + tariff_name(t);
            e.comment =
                std::string(kTotalComment) + " (" + dir.comment_part + ") " + tariff_comment(t);
            fill_energy(e, base, dir.total_command, 0);
        }
        for (int m = 1; m <= 12; ++m) {
            // Month m of direction d starts at 24 + 60d + 5(m-1): March of the second direction
            // gives 24 + 60 + 10 = 94, so Numbers 94 to 98 with parameter byte 2.
            int32_t mbase = 24 + 60 * d + 5 * (m - 1);
            for (int t = 0; t < 5; ++t) {
                auto& e = entries[static_cast<size_t>(mbase + t)];
                e.name = "Emounth_N " + std::to_string(m) + " " + dir.name_part + tariff_name(t);
                e.comment = std::string(kMonthComment) + kMonths[m - 1] + " (" + dir.comment_part +
                            ") " + tariff_comment(t);
                fill_energy(e, mbase, dir.month_command, static_cast<uint8_t>(m - 1));
                // Set after fill_energy because January's parameter is 0, which alone would not
                // mark the byte as present.
                e.has_parameter = true;
            }
        }
    }
    // The loops above fill exactly Numbers 0 to 143, matching kHighest.
    count = kHighest;
}

// Numbers 144 to 199 return their default entries with reply kind 0; only indices outside 0 to 199
// get the static empty entry.
const TMerc200Params& TMerc200TagList::at(int32_t n) const {
    static const TMerc200Params empty{};
    if (n < 0 || n >= kSize) return empty;
    return entries[static_cast<size_t>(n)];
}

// A function-local static: built on the first call, then shared by every caller.
const TMerc200TagList& merc200_tag_list() {
    static const TMerc200TagList list;
    return list;
}

}  // namespace velmord
