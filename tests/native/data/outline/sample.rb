require "json"

module Billing
  RATE = 0.2

  class Invoice
    TAX = 0.1

    def total
      42
    end

    def self.build
      new
    end
  end

  def self.helper
    true
  end

  def format(value)
    value.to_s
  end
end

class Report
  def render
    "report"
  end
end

def main
  puts Report.new.render
end

Rails.application.routes.draw do
  get "/invoices", to: "invoices#index"
  post "/invoices", to: "invoices#create"
end
