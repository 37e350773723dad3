// The label names whose SNOMED CT concepts the export knows, and how a name finds its row.
#include "Dicom/DicomSegIoAlgorithm.h"

#include <gtest/gtest.h>

using namespace Vexaluma::Dicom;

// Each name is looked up by its exact table spelling. Checking the table's size first, and then
// that every row finds an entry of that same name, shows that the table holds these rows and no
// others, because the row names are distinct.
TEST(SegLabelCodes, EveryRowOfTheTable)
{
	// Typed in again from the table's source, so that a changed digit or name shows.
	struct Row
	{
		// The label name exactly as the table spells it, spaces around hyphens and slashes
		// included.
		char const* name;
		// Category concept code that the table must give for this name.
		std::int64_t category;
		// Type concept code that the table must give for this name; several rows share one code.
		std::int64_t type;
	};
	Row const rows[] = {{"Lung ULL", 91723000, 31094006}, {"Lung LLL", 91723000, 31094006},
		{"Lung ULR", 91723000, 31094006}, {"Lung MLR", 91723000, 31094006}, {"Lung LLR", 91723000, 31094006},
		{"Lung ALL", 91723000, 31094006}, {"Lung ALR", 91723000, 31094006}, {"Lung Left", 91723000, 39607008},
		{"Lung Right", 91723000, 39607008}, {"Trachea and mediastinal Bronchi", 91723000, 89187006},
		{"Intrapulmonary Bronchi", 91723000, 89187006}, {"Vessels", 91723000, 59820001},
		{"Mediastinum / Hilus", 91723000, 46750007}, {"Collapsed lung", 49755003, 261665006},
		{"Cons Non - Tumor - Associated", 49755003, 261665006},
		{"Cons Nec Non - Tumor - Associated", 49755003, 6574001}, {"Cons Tumor - Associated", 49755003, 4147007},
		{"Cons Nec Tumor - Associated", 49755003, 6574001}, {"Cons of undefined dignity", 49755003, 261665006},
		{"Parenchymal calcification", 49755003, 261665006}, {"GGO", 49755003, 261665006},
		{"Emphysema", 49755003, 261665006}, {"Reticulation interlobular", 49755003, 261665006},
		{"Reticulation intralobular", 49755003, 261665006},
		{"Reticulation w / architectural destruction", 49755003, 261665006},
		{"Reticulation Honey - combing", 49755003, 261665006}, {"Cavity thick - walled", 49755003, 44132006},
		{"Cavity thin - walled", 49755003, 367643001}, {"Bronchus normal ventilated", 91723000, 261665006},
		{"Bronchus normal obstructed", 49755003, 261665006}, {"Bronchus ectatic ventilated", 49755003, 261665006},
		{"Bronchus ectatic obstructed", 49755003, 261665006}, {"Bronchus Tree - in - bud", 49755003, 261665006},
		{"Pulmonary Embolus", 49755003, 55584005}, {"Pleural thickening", 49755003, 4147007},
		{"Pleural Effusion", 49755003, 261665006}, {"Pneumothorax", 49755003, 261665006},
		{"Pericardial Effusion", 49755003, 261665006}, {"Enlarged LN mediastinal", 49755003, 261665006},
		{"Enlarged LN hilar right", 49755003, 261665006}, {"Enlarged LN hilar left", 49755003, 261665006},
		{"Material intrapleural", 260787004, 261665006}, {"Material extrapleural", 260787004, 261665006},
		{"Reticulation(all)", 49755003, 261665006}, {"Cons malignant lesion(inklusion)", 49755003, 261665006},
		{"Cons non malignant", 49755003, 261665006}, {"Cavity", 49755003, 261665006}};
	// A row added to the table or removed from it changes the size and fails here before any
	// lookup runs.
	ASSERT_EQ(labelCodeTable().size(), std::size(rows));
	for (Row const& row : rows)
	{
		// The lookup result is tested for presence; its first member is the table's name and its
		// second holds the codes.
		auto const hit = findLabelCodes(row.name);
		ASSERT_TRUE(hit) << row.name;
		// The returned name must be the table's own spelling, not the query, so that callers write
		// that spelling.
		EXPECT_EQ(hit->first, row.name);
		EXPECT_EQ(hit->second.category, row.category) << row.name;
		EXPECT_EQ(hit->second.type, row.type) << row.name;
	}
}

// Spaces, tabs and newlines are dropped, even between words, and case is ignored; punctuation
// still counts.
TEST(SegLabelCodes, NamesAreComparedWithoutCaseAndWhitespace)
{
	struct Case
	{
		char const* name;
		char const* row; // nullptr: no hit
	};
	// "LungLeft" hits because whitespace is removed rather than collapsed, and "Reticulation
	// (all)" hits the row without a space for the same reason. "Lung-Left" misses because the
	// hyphen is kept. An empty or whitespace-only name reduces to nothing and finds no row.
	for (Case const& c :
		{Case{"lung left", "Lung Left"}, Case{"LUNG LEFT", "Lung Left"}, Case{"Lung\tLeft", "Lung Left"},
			Case{"LungLeft", "Lung Left"}, Case{" lung\nleft ", "Lung Left"}, Case{"Lung-Left", nullptr},
			Case{"Reticulation (all)", "Reticulation(all)"}, Case{"mediastinum/hilus", "Mediastinum / Hilus"},
			Case{"", nullptr}, Case{" \t\n", nullptr}, Case{"Liver", nullptr}})
	{
		// The same lookup as the first test, so the normalisation applies to every name.
		auto const hit = findLabelCodes(c.name);
		// A null expected row means the name must find nothing.
		if (c.row)
		{
			ASSERT_TRUE(hit) << c.name;
			EXPECT_EQ(hit->first, c.row);
		}
		else
			EXPECT_FALSE(hit) << c.name;
	}
}
