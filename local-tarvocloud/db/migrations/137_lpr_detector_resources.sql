-- +migrate Up
ALTER TABLE site ADD COLUMN count_cams_with_lpr integer NOT NULL DEFAULT 0;
ALTER TABLE site_resources ADD COLUMN cam_with_lpr_detector_cpu_mhz integer NOT NULL DEFAULT 0;
ALTER TABLE site_resources ADD COLUMN cam_with_lpr_detector_archive_day_gb integer NOT NULL DEFAULT 0;
UPDATE site_resources SET cam_with_lpr_detector_cpu_mhz = 2178, cam_with_lpr_detector_archive_day_gb = 55;

-- +migrate Down
ALTER TABLE site_resources DROP COLUMN cam_with_lpr_detector_archive_day_gb;
ALTER TABLE site_resources DROP COLUMN cam_with_lpr_detector_cpu_mhz;
ALTER TABLE site DROP COLUMN count_cams_with_lpr;
