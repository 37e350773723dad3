/*
 * Draws an RT-structure point cloud from the RTStructureRenderingDataComponent attached to it. In
 * a slice view it draws the planar contours that lie in the shown plane, using the shared
 * fixed-function pipeline, or the mesh cut by the slice when no contour is drawn. In a volume view
 * it draws the mesh in 3D. Nothing is drawn while the cloud lacks either the RT data component or
 * the rendering component.
 */
#include "Dicom/RTStructureAnnotation.h"

#include "Dicom/RTStructureDataComponent.h"
#include "Dicom/RTStructureRenderingDataComponent.h"

#include <VexalumaFramework/Data/PointCloud.h>
#include <VexalumaFramework/GL/FixedFunctionPipeline.h>
#include <VexalumaFramework/GL/GlView.h>
#include <VexalumaFramework/GL/InstanceManager.h>

#include <cmath>
#include <typeindex>

namespace Vexaluma {

RTStructureAnnotation::RTStructureAnnotation(PointCloud const* pointCloud)
	: m_pointCloud(pointCloud)
{
	// These labels are what the options panel built from configuration() shows. The "min"
	// attribute gives the width editor a lower bound of 1.
	renderOriginalContours.setLabel("Show Original Contours");
	lineWidth.setLabel("Contour Line Width");
	lineWidth.setAttribute("min", "1");
	renderMeshReconstruction.setLabel("Show Mesh");
}

RTStructureAnnotation::~RTStructureAnnotation() = default;

Eigen::AlignedBox3d RTStructureAnnotation::bounds() const
{
	// A default Eigen box is empty, so an annotation without a cloud adds nothing to the bounds of
	// a scene.
	return m_pointCloud ? m_pointCloud->bounds() : Eigen::AlignedBox3d();
}

std::string RTStructureAnnotation::typeName() const
{
	return "RTStructureAnnotation";
}

void RTStructureAnnotation::draw(GlView const& view)
{
	if (!visible() || !m_pointCloud)
		return;
	if (!m_pointCloud->components().get<Dicom::RTStructureDataComponent>())
		return;
	// The rendering component is built by RTStructureDataDisplayHandler::show on first show.
	// Before that, or if building it failed, nothing is drawn.
	auto* rendering =
		const_cast<PointCloud*>(m_pointCloud)->components().get<Dicom::RTStructureRenderingDataComponent>();
	if (!rendering)
		return;

	if (auto const* sliceView = dynamic_cast<GlSliceView const*>(&view))
	{
		Slice const slice = sliceView->slice().slice();
		bool drawn = false;
		if (renderOriginalContours.value())
		{
			auto& pipeline = *std::static_pointer_cast<GL::FixedFunctionPipeline>(
				GL::InstanceManagerBase::lookup(std::type_index(typeid(GL::FixedFunctionPipeline)),
					&GL::InstanceManager<GL::FixedFunctionPipeline>::createFunc));
			pipeline.enable(view.viewState(), 1, false);
			pipeline.setLineWidth(static_cast<float>(lineWidth.value()));
			// These are the slice origin and the tips of both axes. The slice plane counts as the
			// contour plane when all three lie within 0.001 of it: for plane (0,0,1,-5) and a
			// slice origin at z 5.0005, the distance is 0.0005, so the contour is in the plane.
			Eigen::Vector3d const tests[3] = {slice.point, slice.point + slice.axisX, slice.point + slice.axisY};
			for (auto const& record : rendering->renderContours)
			{
				if (!record->planar)
					continue;
				bool inPlane = true;
				for (auto const& p : tests)
					inPlane = inPlane && std::abs(record->plane.head<3>().dot(p) + record->plane[3]) <= 0.001;
				if (!inPlane)
					continue;
				pipeline.setDefaultColor(
					Eigen::Vector4d(record->contourColor[0], record->contourColor[1], record->contourColor[2], 1.0));
				// A closed record passes 2 as the primitive and an open one passes 3.
				pipeline.draw(record->vertexBuffer, static_cast<GL::Primitive>(3 - int(record->closed)));
				drawn = true;
			}
			pipeline.disable();
		}
		// The mesh cut by the slice is drawn only when no contour of this plane was drawn, so a
		// plane shows either the contours or the mesh.
		if (!drawn && rendering->mesh && renderMeshReconstruction.value())
			rendering->mesh->draw(view.viewState(), slice);
	}
	else if (dynamic_cast<GlVolumeView const*>(&view))
	{
		if (rendering->mesh && renderMeshReconstruction.value())
			rendering->mesh->draw3D(view.viewState(), nullptr, false, false);
	}
}

} // namespace Vexaluma
