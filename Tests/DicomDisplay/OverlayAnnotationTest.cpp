// The overlay annotation drawing through the recording GL layer: what it binds and draws for each selected
// image, where the quad lies, when it stays inert; and the deciphered shader it draws with.
#include "DisplaySupport.h"

#include "Common/LogCapture.h"
#include "Common/TestData.h"

#include "Dicom/DicomOverlayAnnotation.h"
#include "Dicom/DicomOverlayDataComponent.h"
#include "Dicom/VexalumaDicomRepository.h"

#include <VexalumaFramework/Data/Image.h>
#include <VexalumaFramework/Data/SharedImage.h>
#include <VexalumaFramework/GL/Context.h>
#include <VexalumaFramework/GL/GlView.h>
#include <VexalumaFramework/GL/Program.h>
#include <VexalumaFramework/Resource/Resource.h>

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <fstream>
#include <iterator>
#include <sstream>

namespace Vexaluma::Dicom::Test {
namespace {

using Vexaluma::Test::LogCapture;

// The plug-in's repository, as the plug-in adds it at start, for the whole test program.
struct Repository : ::testing::Environment
{
	std::unique_ptr<Repository_VexalumaDicom> repository;
	void SetUp() override
	{
		repository = std::make_unique<Repository_VexalumaDicom>();
		Resource::addRepository(repository.get());
	}
	void TearDown() override { repository.reset(); }
};
::testing::Environment* const repository = ::testing::AddGlobalTestEnvironment(new Repository);

// A set of `images` 2D images of 32 x 24 pixels, each with its own spacing and position, and an overlay
// component with `overlays` entries of 8 x 6 pixels at origin (row 11, column 21).
std::unique_ptr<SharedImageSet> overlaySet(int images, int overlays, int slices = 1)
{
	auto set = std::make_unique<SharedImageSet>();
	for (int i = 0; i < images; ++i)
	{
		auto image = std::make_unique<SharedImage>(
			std::shared_ptr<MemImage>(TypedImage<unsigned short>::create(32, 24, slices, 1)));
		image->img()->setSpacing(Eigen::Vector3d(0.5 + i, 0.75, 2.0), true);
		Eigen::Affine3d pose =
			Eigen::Translation3d(10.0 * i, -5.0, 3.0) * Eigen::AngleAxisd(0.3 * i, Eigen::Vector3d::UnitZ());
		image->setMatrix(pose.matrix().inverse());
		set->add(std::move(image));
	}
	auto component = std::make_unique<OverlayDataComponent>();
	for (int i = 0; i < overlays; ++i)
		component->addOverlay(
			std::make_unique<SharedImage>(std::shared_ptr<MemImage>(TypedImage<unsigned char>::create(8, 6))),
			Eigen::Vector2i(11, 21), "G");
	set->components().add(std::move(component));
	return set;
}

std::vector<GL::Command> render(GlView& view)
{
	GL::CommandLog::clear();
	view.render();
	return GL::CommandLog::commands();
}

std::vector<std::string> names(std::vector<GL::Command> const& commands)
{
	std::vector<std::string> result;
	for (auto const& command : commands)
		result.push_back(command.name);
	return result;
}

// The positions a "bufferData" command recorded.
std::vector<Eigen::Vector3d> positionsOf(GL::Command const& command)
{
	std::vector<Eigen::Vector3d> positions;
	for (std::string const& argument : command.arguments)
	{
		if (argument.rfind("t:", 0) == 0)
			continue;
		std::istringstream in(argument);
		Eigen::Vector3d p;
		in >> p.x() >> p.y() >> p.z();
		positions.push_back(p);
	}
	return positions;
}

TEST(OverlayAnnotation, DrawsOneQuadPerSelectedImageAtTheOverlayOrigin)
{
	auto set = overlaySet(3, 3);
	set->selection().setSelected({0, 2});
	OverlayAnnotation annotation(set.get());
	ASSERT_TRUE(annotation.hasProgram());
	EXPECT_EQ(annotation.typeName(), "Dicom::OverlayAnnotation");
	EXPECT_EQ(annotation.color(), Eigen::Vector3d(1, 1, 1));
	GlSliceView view;
	view.addObject(&annotation);
	auto const commands = render(view);

	std::vector<std::string> const quad{
		"enableProgram", "bindImage", "uniform", "bufferData", "draw", "unbindImages", "disableProgram"};
	std::vector<std::string> expected{"pushState"};
	expected.insert(expected.end(), quad.begin(), quad.end());
	expected.insert(expected.end(), quad.begin(), quad.end());
	expected.push_back("popState");
	ASSERT_EQ(names(commands), expected);
	EXPECT_EQ(commands.front().arguments, std::vector<std::string>{"255"});

	auto const* overlays = set->components().get<OverlayDataComponent>();
	int drawn = 0;
	for (int image : {0, 2})
	{
		SCOPED_TRACE(image);
		std::size_t const base = 1 + std::size_t(drawn++) * quad.size();
		GL::Command const& bind = commands[base + 1];
		EXPECT_EQ(bind.arguments,
			(std::vector<std::string>{"overlay", std::to_string(overlays->overlay(image)->gl().id()), "9728", "9728"}));
		EXPECT_EQ(commands[base + 2].arguments, (std::vector<std::string>{"color", "1", "1", "1"}));
		// Origin (row 11, column 21): the quad starts 20 pixels right of and 10 below the first pixel's
		// centre, less half a pixel, and spans the overlay's 8 x 6 pixels.
		SharedImage const& target = *set->get(image);
		Eigen::Vector3d const lower(19.5, 9.5, 0.0);
		std::vector<Eigen::Vector3d> const corners{target.pixelToWorld(lower),
			target.pixelToWorld(lower + Eigen::Vector3d(8, 0, 0)),
			target.pixelToWorld(lower + Eigen::Vector3d(8, 6, 0)),
			target.pixelToWorld(lower + Eigen::Vector3d(0, 6, 0))};
		auto const positions = positionsOf(commands[base + 3]);
		ASSERT_EQ(positions.size(), 4u);
		for (std::size_t k = 0; k < 4; ++k)
			EXPECT_TRUE(positions[k].isApprox(corners[k], 1e-12))
				<< positions[k].transpose() << " / " << corners[k].transpose();
		EXPECT_EQ(
			std::vector<std::string>(commands[base + 3].arguments.begin() + 4, commands[base + 3].arguments.end()),
			(std::vector<std::string>{"t:0 0", "t:1 0", "t:1 1", "t:0 1"}));
		EXPECT_EQ(commands[base + 4].arguments[1], "6"); // triangle fan
		EXPECT_EQ(commands[base + 4].arguments[2], "4");
		EXPECT_EQ(commands[base + 5].arguments, std::vector<std::string>{"1"});
	}
}

TEST(OverlayAnnotation, WhichImagesGetAnOverlay)
{
	struct Case
	{
		char const* name;
		int images, overlays;
		std::vector<int> selected;
		int focus;
		int draws;
	};
	Case const cases[] = {
		{"two images, one overlay", 2, 1, {0, 1}, -1, 1},
		{"focus only", 4, 4, {}, 3, 1},
		{"focus among the selected", 4, 4, {1, 2}, 2, 2},
		{"nothing selected", 3, 3, {}, -1, 0},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		auto set = overlaySet(c.images, c.overlays);
		set->selection().setSelected(c.selected);
		set->selection().setFocus(c.focus);
		OverlayAnnotation annotation(set.get());
		GlSliceView view;
		view.addObject(&annotation);
		auto const commands = render(view);
		auto const all = names(commands);
		EXPECT_EQ(std::count(all.begin(), all.end(), "draw"), c.draws);
	}
}

TEST(OverlayAnnotation, StaysInertWhereItCannotDraw)
{
	LogCapture log(Log::Level::Warning);
	{
		// A volume: the warning, no program, nothing drawn.
		auto volume = overlaySet(1, 1, 5);
		volume->selection().setFocus(0);
		OverlayAnnotation annotation(volume.get());
		EXPECT_FALSE(annotation.hasProgram());
		EXPECT_EQ(
			log.count(Log::Level::Warning, "Dicom.OverlayAnnotation", "DICOM Overlays are only supported on 2D images"),
			1u);
		GlSliceView view;
		view.addObject(&annotation);
		EXPECT_TRUE(render(view).empty());
	}
	{
		// Volume views, hidden annotations and sets without overlays draw nothing either.
		auto set = overlaySet(1, 1);
		set->selection().setFocus(0);
		OverlayAnnotation annotation(set.get());
		GlVolumeView volumeView;
		volumeView.addObject(&annotation);
		EXPECT_TRUE(render(volumeView).empty());
		GlSliceView view;
		view.addObject(&annotation);
		annotation.setVisible(false);
		EXPECT_TRUE(render(view).empty());
		annotation.setVisible(true);
		EXPECT_FALSE(render(view).empty());
		set->components().clear();
		EXPECT_TRUE(render(view).empty());
	}
	{
		// The set goes away first: no bounds, no drawing, no access to freed memory.
		auto set = overlaySet(1, 1);
		set->selection().setFocus(0);
		OverlayAnnotation annotation(set.get());
		EXPECT_FALSE(annotation.bounds().isEmpty());
		GlSliceView view;
		view.addObject(&annotation);
		set.reset();
		EXPECT_EQ(annotation.imageSet(), nullptr);
		EXPECT_TRUE(annotation.bounds().isEmpty());
		EXPECT_TRUE(render(view).empty());
	}
	OverlayAnnotation none(nullptr);
	EXPECT_TRUE(none.bounds().isEmpty());
	EXPECT_EQ(log.count(Log::Level::Error, "Dicom.OverlayAnnotation"), 0u);
}

TEST(OverlayAnnotation, ShaderComesDecipheredFromTheRepositoryAndValidates)
{
	auto const shader = Resource::get("VexalumaDicom/DicomOverlayAnnotation.frag");
	ASSERT_TRUE(shader);
	std::string const text(static_cast<char const*>(shader->data()), shader->size());
	std::ifstream source(Vexaluma::Test::sourcePath("Source/Dicom/Resources/DicomOverlayAnnotation.frag"));
	EXPECT_EQ(text, std::string(std::istreambuf_iterator<char>(source), {}));
	EXPECT_NE(text.find("uniform sampler2D overlay;"), std::string::npos);
	EXPECT_NE(text.find("uniform vec3 color;"), std::string::npos);

	std::string const file = Vexaluma::Test::makeScratchDir("overlay-shader") + "/overlay.frag";
	std::ofstream(file) << text;
	int code = 0;
	std::string const output =
		Vexaluma::Test::runCommand("glslangValidator " + Vexaluma::Test::shellQuote(file) + " 2>&1", &code);
	EXPECT_EQ(code, 0) << output;

	// Without the repository the program cannot be built: the annotation says so and stays inert.
	Resource::removeRepository(static_cast<Repository*>(repository)->repository.get());
	LogCapture log(Log::Level::Error);
	auto set = overlaySet(1, 1);
	OverlayAnnotation annotation(set.get());
	EXPECT_FALSE(annotation.hasProgram());
	EXPECT_EQ(log.count(Log::Level::Error, "Dicom.OverlayAnnotation",
				  "Could not compile shader, dicom overlays won't be visible"),
		1u);
	Resource::addRepository(static_cast<Repository*>(repository)->repository.get());
}

} // namespace
} // namespace Vexaluma::Dicom::Test
