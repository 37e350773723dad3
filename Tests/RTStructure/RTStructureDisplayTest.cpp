// Showing RT structures in views through the recording GL layer: which contours a slice view draws and how,
// meshes in slice and volume views, one annotation shared by views, its options panel, and the cloud's
// deletion taking the annotation out of every view first.
#include "RTTestSupport.h"

#include <Dicom/RTStructureAnnotation.h>
#include <Dicom/RTStructureDataDisplayHandler.h>
#include <Dicom/RTStructureRenderingDataComponent.h>

#include <VexalumaFramework/GL/Context.h>
#include <VexalumaFramework/GL/GlMesh.h>
#include <VexalumaFramework/GL/GlView.h>
#include <VexalumaFramework/GUI/PropertiesWidget.h>
#include <VexalumaFramework/GUI/View.h>

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>

using namespace Vexaluma;
using Dicom::RTStructureDataDisplayHandler;
using Dicom::RTStructureRenderingDataComponent;
using Contour = Dicom::RTStructureDataComponent::Contour;

// The options panel needs a QApplication; the font configuration it loads keeps caches for the life of the
// process, which the leak checker of sanitizer builds would report.
extern "C" char const* __lsan_default_suppressions()
{
	return "leak:libfontconfig\n";
}

namespace {

/// Draw commands of the last render as "name:arguments".
std::vector<std::string> drawn(GlView& view)
{
	GL::CommandLog::clear();
	view.render();
	std::vector<std::string> out;
	for (auto const& c : GL::CommandLog::commands())
	{
		std::string line = c.name;
		if (c.name == "draw")
			line += ":" + c.arguments[1] + ":" + c.arguments[2]; // primitive and vertex count
		else if (c.name == "setLineWidth")
			line += ":" + std::to_string(int(std::stod(c.arguments[0])));
		out.push_back(line);
	}
	return out;
}

std::unique_ptr<PointCloud> structure()
{
	// On z = 1: a closed square of 4 points and an open line of 3; on z = 2 a closed triangle; and a twisted
	// contour that lies in no plane.
	auto cloud = Vexaluma::Test::makeStructure("s",
		{
			{{0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}},
			{{0, 0, 1}, {2, 0, 1}, {2, 2, 1}},
			{{0, 0, 2}, {1, 0, 2}, {1, 1, 2}},
			{{0, 0, 0}, {1, 0, 1}, {1, 1, 0}, {0, 1, 1}},
		});
	cloud->components().get<Dicom::RTStructureDataComponent>()->contours[1].type = Contour::OPEN_PLANAR;
	return cloud;
}

Slice sliceAt(double z)
{
	Slice s;
	s.point = Eigen::Vector3d(10, -4, z);
	return s;
}

struct Views
{
	GlSliceView sliceGl;
	GlVolumeView volumeGl;
	GUI::View slice{&sliceGl};
	GUI::View volume{&volumeGl};
	GUI::View plain{nullptr};
};

} // namespace

TEST(RTStructureDisplay, WhatIsHandledWhere)
{
	RTStructureDataDisplayHandler handler;
	Views views;
	auto cloud = structure();
	PointCloud plain(0, 0, "plain");
	auto volume = Vexaluma::Test::makeVolume({2, 2, 2}, {1, 1, 1}, {0, 0, 0});
	EXPECT_TRUE(handler.handlesType(cloud.get()));
	EXPECT_FALSE(handler.handlesType(&plain));
	EXPECT_FALSE(handler.handlesType(volume.get()));
	EXPECT_FALSE(handler.handlesType(nullptr));
	EXPECT_TRUE(handler.canBeShownInView(volume.get(), views.slice));
	EXPECT_TRUE(handler.canBeShownInView(nullptr, views.volume));
	EXPECT_FALSE(handler.canBeShownInView(cloud.get(), views.plain));

	// Other data is ignored; a cloud without the component is shown but draws nothing.
	handler.show(volume.get(), views.slice);
	handler.show(nullptr, views.slice);
	EXPECT_TRUE(views.sliceGl.objects().empty());
	handler.show(&plain, views.slice);
	ASSERT_EQ(views.sliceGl.objects().size(), 1u);
	views.sliceGl.slice().setSlice(sliceAt(1));
	EXPECT_TRUE(drawn(views.sliceGl).empty());
	handler.hide(&plain, views.slice);
}

TEST(RTStructureDisplay, SliceViewDrawsTheContoursInItsPlane)
{
	RTStructureDataDisplayHandler handler;
	Views views;
	auto cloud = structure();
	handler.show(cloud.get(), views.slice);
	auto* rendering = cloud->components().get<RTStructureRenderingDataComponent>();
	ASSERT_NE(rendering, nullptr);
	ASSERT_EQ(rendering->renderContours.size(), 4u);
	EXPECT_FALSE(rendering->renderContours[3]->planar);
	rendering->mesh = std::make_unique<GlMesh>();

	struct Case
	{
		double z;
		std::vector<std::string> expected;
	};
	std::vector<std::string> const none = {"enable", "setLineWidth:5", "disable", "meshCut"};
	Case const cases[] = {
		{1.0, {"enable", "setLineWidth:5", "setDefaultColor", "draw:2:4", "setDefaultColor", "draw:3:3", "disable"}},
		{1.0009, {"enable", "setLineWidth:5", "setDefaultColor", "draw:2:4", "setDefaultColor", "draw:3:3", "disable"}},
		{1.0011, none},
		{2.0, {"enable", "setLineWidth:5", "setDefaultColor", "draw:2:3", "disable"}},
		{5.0, none},
	};
	for (auto const& c : cases)
	{
		views.sliceGl.slice().setSlice(sliceAt(c.z));
		EXPECT_EQ(drawn(views.sliceGl), c.expected) << "z " << c.z;
	}

	// A slice plane tilted out of z = 1 by more than the tolerance at one of its axis points draws no contour.
	Slice tilted = sliceAt(1);
	tilted.axisX = Eigen::Vector3d(1, 0, 0.002);
	views.sliceGl.slice().setSlice(tilted);
	EXPECT_EQ(drawn(views.sliceGl), none);

	RTStructureAnnotation* annotation = handler.annotation(cloud.get());
	annotation->renderOriginalContours = false;
	views.sliceGl.slice().setSlice(sliceAt(1));
	EXPECT_EQ(drawn(views.sliceGl), (std::vector<std::string>{"meshCut"}));
	annotation->renderMeshReconstruction = false;
	EXPECT_TRUE(drawn(views.sliceGl).empty());
	annotation->renderOriginalContours = true;
	annotation->setVisible(false);
	EXPECT_TRUE(drawn(views.sliceGl).empty());
}

TEST(RTStructureDisplay, VolumeViewDrawsOnlyTheMesh)
{
	RTStructureDataDisplayHandler handler;
	Views views;
	auto cloud = structure();
	handler.show(cloud.get(), views.volume);
	EXPECT_TRUE(drawn(views.volumeGl).empty());
	cloud->components().get<RTStructureRenderingDataComponent>()->mesh = std::make_unique<GlMesh>();
	EXPECT_EQ(drawn(views.volumeGl), (std::vector<std::string>{"mesh3D"}));
	handler.annotation(cloud.get())->renderMeshReconstruction = false;
	EXPECT_TRUE(drawn(views.volumeGl).empty());
}

// A copy of a cloud's render records draws what the original draws, with buffers of its own; copying into a cloud
// that already has records replaces them.
TEST(RTStructureDisplay, CopiedRenderRecordsDrawTheSame)
{
	RTStructureDataDisplayHandler handler;
	Views original, copied;
	auto cloud = structure();
	handler.show(cloud.get(), original.slice);
	auto* rendering = cloud->components().get<RTStructureRenderingDataComponent>();
	ASSERT_NE(rendering, nullptr);
	rendering->mesh = std::make_unique<GlMesh>();

	for (bool hadRecords : {false, true})
	{
		SCOPED_TRACE(hadRecords ? "into records of its own" : "into a cloud without records");
		auto copy = structure();
		if (hadRecords)
			copy->components().add(std::make_unique<RTStructureRenderingDataComponent>());
		copy->components().addClonesOf(cloud->components());
		auto const* copiedRendering = copy->components().get<RTStructureRenderingDataComponent>();
		ASSERT_NE(copiedRendering, nullptr);
		ASSERT_EQ(copiedRendering->renderContours.size(), rendering->renderContours.size());
		for (std::size_t i = 0; i < rendering->renderContours.size(); ++i)
		{
			auto const& a = *rendering->renderContours[i];
			auto const& b = *copiedRendering->renderContours[i];
			EXPECT_EQ(b.vertexBuffer.vertices(), a.vertexBuffer.vertices()) << i;
			EXPECT_NE(b.vertexBuffer.id(), a.vertexBuffer.id()) << i;
			EXPECT_EQ(b.contourColor, a.contourColor) << i;
			EXPECT_EQ(b.closed, a.closed) << i;
			EXPECT_EQ(b.planar, a.planar) << i;
			EXPECT_EQ(b.plane, a.plane) << i;
		}
		ASSERT_NE(copiedRendering->mesh, nullptr);

		handler.show(copy.get(), copied.slice);
		for (double z : {1.0, 2.0})
		{
			original.sliceGl.slice().setSlice(sliceAt(z));
			copied.sliceGl.slice().setSlice(sliceAt(z));
			EXPECT_EQ(drawn(copied.sliceGl), drawn(original.sliceGl)) << "z " << z;
		}
		handler.hide(copy.get(), copied.slice);
	}
	// Another kind of component is not taken.
	EXPECT_FALSE(rendering->assign(*cloud->components().get<Dicom::RTStructureDataComponent>()));
	EXPECT_EQ(rendering->renderContours.size(), 4u);
}

TEST(RTStructureDisplay, OneAnnotationSharedByViewsAndItsOptions)
{
	qputenv("QT_QPA_PLATFORM", "offscreen");
	static int argc = 1;
	static char name[] = "test";
	static char* argv[] = {name, nullptr};
	static QApplication* app = QApplication::instance() ? nullptr : new QApplication(argc, argv);
	(void)app;

	RTStructureDataDisplayHandler handler;
	GUI::DisplayBase display;
	GlSliceView glA, glB;
	GUI::View a(&glA), b(&glB);
	auto cloud = structure();
	EXPECT_EQ(handler.createDisplayOptionsWidget(cloud.get(), display, a), nullptr); // never shown

	handler.show(cloud.get(), a);
	handler.show(cloud.get(), b);
	RTStructureAnnotation* annotation = handler.annotation(cloud.get());
	ASSERT_NE(annotation, nullptr);
	EXPECT_EQ(glA.objects(), std::vector<GlObject*>{annotation});
	EXPECT_EQ(glB.objects(), std::vector<GlObject*>{annotation});
	EXPECT_EQ(annotation->lineWidth.value(), 5);
	EXPECT_TRUE(annotation->renderOriginalContours.value());
	EXPECT_TRUE(annotation->renderMeshReconstruction.value());
	EXPECT_EQ(annotation->typeName(), "RTStructureAnnotation");
	EXPECT_EQ(cloud->signalDeleted.numConnections(), 1u);

	std::unique_ptr<QWidget> widget = handler.createDisplayOptionsWidget(cloud.get(), display, a);
	ASSERT_NE(widget, nullptr);
	EXPECT_EQ(widget->contentsMargins(), QMargins(8, 8, 8, 8));
	auto* properties = static_cast<PropertiesWidget*>(widget.get());
	EXPECT_FALSE(properties->setParamValue("lineWidth", "0")); // below the minimum
	ASSERT_TRUE(properties->setParamValue("lineWidth", "9"));
	EXPECT_EQ(annotation->lineWidth.value(), 9);
	EXPECT_EQ(display.updates(), 1);
	glA.slice().setSlice(sliceAt(2));
	glB.slice().setSlice(sliceAt(2));
	EXPECT_EQ(drawn(glA)[1], "setLineWidth:9");
	EXPECT_EQ(drawn(glB)[1], "setLineWidth:9");

	// Hide and show again: the same annotation with its settings, connected once.
	handler.hide(cloud.get(), a);
	EXPECT_TRUE(glA.objects().empty());
	handler.show(cloud.get(), a);
	EXPECT_EQ(handler.annotation(cloud.get()), annotation);
	EXPECT_EQ(annotation->lineWidth.value(), 9);
	EXPECT_EQ(cloud->signalDeleted.numConnections(), 1u);

	// Deleting the cloud takes the annotation out of both views before it goes.
	PointCloud const* address = cloud.get();
	cloud.reset();
	EXPECT_EQ(handler.annotation(address), nullptr);
	EXPECT_TRUE(glA.objects().empty());
	EXPECT_TRUE(glB.objects().empty());
	glA.render();
	// The panel outlives the cloud: an edit changes nothing.
	EXPECT_TRUE(properties->setParamValue("lineWidth", "3"));
	EXPECT_EQ(display.updates(), 1);

	auto again = structure();
	handler.show(again.get(), a);
	ASSERT_NE(handler.annotation(again.get()), nullptr);
	EXPECT_EQ(handler.annotation(again.get())->lineWidth.value(), 5);
}

// A view that goes (the host says so first) is forgotten: the deletion of a cloud shown there and the end of the
// handler later touch only the views that are still there (the sanitizer build sees any touch of the old one).
TEST(RTStructureDisplay, ViewsThatGoAreForgotten)
{
	GlSliceView stays;
	GUI::View kept(&stays);
	auto cloud = structure();
	auto other = structure();
	{
		RTStructureDataDisplayHandler handler;
		{
			auto goneGl = std::make_unique<GlSliceView>();
			auto gone = std::make_unique<GUI::View>(goneGl.get());
			handler.show(cloud.get(), *gone);
			handler.show(other.get(), *gone);
			handler.show(cloud.get(), kept);
			handler.onViewDeleted(*gone);
			gone.reset();
			goneGl.reset();
		}
		cloud.reset();
		EXPECT_TRUE(stays.objects().empty());
		handler.show(other.get(), kept);
		EXPECT_EQ(stays.objects().size(), 1u);
	}
	EXPECT_TRUE(stays.objects().empty());
}

// A GL view destroyed without the host saying that its view went: the handler hears it from the GL view and
// never reaches into it again (the address sanitizer sees any such reach).
TEST(RTStructureDisplay, AGlViewThatGoesUnannouncedIsForgotten)
{
	auto cloud = structure();
	RTStructureDataDisplayHandler handler;
	auto gl = std::make_unique<GlSliceView>();
	GUI::View view(gl.get());
	handler.show(cloud.get(), view);
	EXPECT_EQ(gl->objects().size(), 1u);
	gl.reset();
	// The cloud's deletion takes its annotation out of every view the handler still knows, then drops it.
	Data const* const key = cloud.get();
	cloud.reset();
	EXPECT_EQ(handler.annotation(key), nullptr);
}

TEST(RTStructureDisplay, HandlerGoesBeforeViewsAndClouds)
{
	GlSliceView gl;
	GUI::View view(&gl);
	auto cloud = structure();
	{
		RTStructureDataDisplayHandler handler;
		handler.show(cloud.get(), view);
		EXPECT_EQ(gl.objects().size(), 1u);
	}
	EXPECT_TRUE(gl.objects().empty());
	EXPECT_EQ(cloud->signalDeleted.numConnections(), 0u);
}
